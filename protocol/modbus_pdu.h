#ifndef DVP_PROTOCOL_MODBUS_PDU_H
#define DVP_PROTOCOL_MODBUS_PDU_H

// The Modbus request PDU (function code and body) as a DVP PLC takes it: which functions it
// knows, which body lengths it listens to, the quantity limits and byte counts, and which
// exception it answers with. The simulated PLC and the Modbus TCP gateway both decide with
// this and nothing else, so a client sees the same answer from either.
//
// Functions: 01 Read Coils (Y, M, S, T, C), 02 Read Discrete Inputs (X, Y, M, S, T, C), 03 Read
// Holding Registers (D, TV, CV; C200..C255 with four data bytes per counter, high half first),
// 05 Write Single Coil and 15 Write Multiple Coils (Y, M, S, T, C), 06 Write Single Register and
// 16 Write Multiple Registers (D, TV, CV; C200..C255 as pairs of registers, high half first).
// Any other function is refused with exception 01.
//
// The gateway's view (PduView::Gateway) adds one range the PLC lacks, for clients that count
// every register as 16 bits: C200..C255 as pairs of 16-bit registers from kCounterPairBase,
// counter c at kCounterPairBase + 2(c - 200) (its high half) and the address after it (its low
// half); 03, 06 and 16 count registers there, and an answer carries two bytes a register.
//
// Exceptions, checked in the order of the Modbus application protocol:
//   01 a function the PLC lacks;
//   03 a quantity of 0, more than 2000 bits to read or 1968 to write, more than 125 registers
//      to read or 123 to write, more than 62 32-bit counters to read (four data bytes each,
//      and an answer carries at most 250), a byte count of 15 or 16 other than the bytes its
//      quantity needs or other than the bytes sent, a coil value other than FF00 and 0000;
//   02 an element outside its device, an address that names nothing for that function (so "X"
//      cannot be written), and a range that leaves its device or crosses M1536 or D4096.

#include "protocol/encoding.h"
#include "protocol/modbus_functions.h"

#include <QByteArray>
#include <QVector>
#include <cstdint>

constexpr std::uint8_t kExceptionIllegalFunction = 0x01;
constexpr std::uint8_t kExceptionIllegalDataAddress = 0x02;
constexpr std::uint8_t kExceptionIllegalDataValue = 0x03;
constexpr std::uint8_t kExceptionServerFailure = 0x04;
constexpr std::uint8_t kExceptionGatewayPath = 0x0A; // no such target behind the gateway
constexpr std::uint8_t kExceptionGatewayTarget = 0x0B; // the target did not respond

// The quantities of the Modbus application protocol.
constexpr int kMaxReadBits = 2000;
constexpr int kMaxWriteBits = 1968;
constexpr int kMaxReadRegisters = 125;
constexpr int kMaxWriteRegisters = 123;
// The data bytes one read answer carries at most: 125 registers, 2000 bits, 62 32-bit counters.
constexpr int kMaxReadDataBytes = 250;

// The counter pairs: 56 counters, two registers each, in addresses no DVP device uses.
constexpr std::uint16_t kCounterPairBase = 0x0F00;
constexpr int kCounterPairRegisters = 112;

// Which rules decide: the PLC's own (the simulated PLC), or the gateway's, which adds the
// counter pairs.
enum class PduView { Plc, Gateway };

constexpr std::uint16_t kCoilOn = 0xFF00;
constexpr std::uint16_t kCoilOff = 0x0000;

// The longest PDU: function, address, quantity, byte count and 246 data bytes.
constexpr int kMaxPduSize = 253;

bool IsKnownFunction(std::uint8_t function);
bool IsWriteFunction(std::uint8_t function);

// Whether the body's length fits the function: an address and one 16-bit quantity or value for
// 01, 02, 03, 05 and 06; address, quantity, byte count and at least nothing more for 15 and 16
// (whether the data fit is checked as a value). Any body fits an unknown function. A PLC stays
// silent on a request that does not fit.
bool PduBodyFits(std::uint8_t function, const QByteArray &body);

// A request the PLC carries out, decoded and checked.
struct PduRequest
{
    std::uint8_t function = 0;
    int address = 0;
    int quantity = 0; // bits or registers as the PDU counts them; 1 for 05 and 06
    std::uint16_t value = 0; // 05: FF00 or 0000; 06: the register
    QByteArray data; // 15 and 16: the bytes after the byte count
    DeviceElement first; // the first element named
    int elements = 0; // elements named: a register write names one 32-bit counter per pair
    // Counter pairs: the request counts 16-bit registers, and its first register is the low
    // half of the first counter named when firstHalf is 1.
    bool pairs = false;
    int firstHalf = 0;

    bool IsBitFunction() const;
    // Bit i of a 15 (the first coil is the least significant bit of the first byte).
    bool CoilAt(int i) const;
    // Register k of a 16, or the value of a 06.
    std::uint16_t RegisterAt(int k) const;
};

// 0 when the PLC (or with PduView::Gateway, the gateway) carries the request out, with *request
// filled in; else the exception code it answers with. The body must fit the function
// (PduBodyFits).
std::uint8_t CheckPdu(std::uint8_t function, const QByteArray &body, PduRequest *request,
                      PduView view = PduView::Plc);

// Whether `address` lies in the counter pairs for `function` (03, 06 or 16).
bool NamesCounterPairs(std::uint8_t function, int address);

// The answers, as PDUs (function and body).
QByteArray ExceptionPdu(std::uint8_t function, std::uint8_t code);
// 01 and 02: the bits, the first in the least significant bit of the first byte.
QByteArray BitsPdu(std::uint8_t function, const QVector<bool> &bits);
// 03: the registers, high byte first.
QByteArray RegistersPdu(const QVector<std::uint16_t> &registers);
// 03 of 32-bit counters, `values` one per counter the request names: four bytes a counter in
// the PLC's own form, or in the counter pairs the registers the request asked for.
QByteArray CountersPdu(const PduRequest &request, const QVector<std::uint32_t> &values);
// 05 and 06 repeat the request; 15 and 16 repeat its address and quantity.
QByteArray WriteEchoPdu(const PduRequest &request);

std::uint16_t Word16At(const QByteArray &bytes, int pos);
void AppendWord16(QByteArray &out, std::uint16_t value);

#endif // DVP_PROTOCOL_MODBUS_PDU_H
