#ifndef DVP_HOST_GATEWAY_MBAP_H
#define DVP_HOST_GATEWAY_MBAP_H

// The Modbus TCP framing (the MBAP header) of a byte stream from one client: transaction id,
// protocol id 0, a length that counts the unit id and the PDU, the unit id, the PDU.
//
// A stream whose next header has another protocol id, or a length below 2 or above 254 (no
// PDU is longer than 253 bytes), is malformed: after it nothing on the stream can be told
// apart, so the connection is closed. A length larger than the bytes that follow is a partial
// frame; the caller bounds how long it may stall.

#include <QByteArray>
#include <QString>
#include <cstdint>

constexpr int kMbapHeaderSize = 7; // transaction, protocol, length, unit
constexpr int kMinMbapLength = 2; // unit id and function code
constexpr int kMaxMbapLength = 254; // unit id and the longest PDU

struct MbapFrame
{
    std::uint16_t transaction = 0;
    std::uint8_t unit = 0;
    QByteArray pdu; // function code and body
};

enum class MbapTake {
    NeedMore, // no complete frame yet; nothing taken
    Frame, // one frame taken from the front of the buffer
    Malformed // the stream cannot be read on; *why says how
};

MbapTake TakeMbapFrame(QByteArray *buffer, MbapFrame *frame, QString *why);

// The answer frame: the request's transaction and unit, protocol 0, the PDU.
QByteArray MbapAnswer(std::uint16_t transaction, std::uint8_t unit, const QByteArray &pdu);

#endif // DVP_HOST_GATEWAY_MBAP_H
