#ifndef DVP_SIM_MODBUS_RTU_H
#define DVP_SIM_MODBUS_RTU_H

// Modbus RTU framing, beside the ASCII framing the DVP's port speaks by default: the same
// station, function and body as binary bytes, closed by a CRC-16 (polynomial 0xA001, starting
// at 0xFFFF, low byte first on the wire) instead of hex digits, ":" and an LRC. The simulated
// PLC answers RTU with it (dvp sim --rtu), and dvp scan probes for a PLC whose port is set to
// RTU with it. Frames are turned into their ASCII twins and back, so everything else (the slave,
// the decoder, the log) keeps working on ASCII frames.

#include <QByteArray>
#include <cstdint>

// The CRC-16 of the bytes.
std::uint16_t Crc16(const QByteArray &bytes);

// station, function, body and the CRC.
QByteArray EncodeRtu(int station, std::uint8_t function, const QByteArray &body);

// Whether the frame ends with the CRC of the bytes before it (and has a station and function).
bool RtuCrcOk(const QByteArray &frame);

// The length of the RTU request that `bytes` begin with, once its head is there: 8 for
// functions 01 to 06, 9 plus the byte count for 15 and 16; 0 while too few bytes have come to
// tell; -1 for a function that is none of these (no length can be told).
int RtuRequestLength(const QByteArray &bytes);

// Likewise for an answer: 5 plus the byte count for 01 to 03, 8 for 05, 06, 15 and 16, 5 for
// an exception (function | 0x80); 0 while too few bytes; -1 for another function.
int RtuAnswerLength(const QByteArray &bytes);

// The ASCII frame (":" ... LRC CR LF) of an RTU frame with a good CRC.
QByteArray RtuToAscii(const QByteArray &rtu);

// The RTU frame of an ASCII frame: its hex digits as bytes, the LRC replaced by the CRC. Empty
// for a text that is no ASCII frame.
QByteArray AsciiToRtu(const QByteArray &ascii);

// Cuts arriving bytes into RTU requests by their lengths and CRCs: the next request is the first
// whole one with a good CRC, and the bytes before it (noise, a spoilt frame) are dropped, as a
// slave finds its place again at the next frame.
class RtuRequestFramer
{
public:
    // The next complete request with a good CRC, in the order they came; empty while none is.
    QByteArray TakeNext();
    void Push(const QByteArray &bytes) { m_pending.append(bytes); }

private:
    QByteArray m_pending;
};

#endif // DVP_SIM_MODBUS_RTU_H
