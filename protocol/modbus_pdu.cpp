#include "protocol/modbus_pdu.h"

#include <QVector>

namespace {

// Functions whose body is an address and one 16-bit quantity or value, nothing else.
bool HasShortBody(std::uint8_t function)
{
    return function == kReadCoils || function == kReadDiscreteInputs
        || function == kReadHoldingRegisters || function == kWriteSingleCoil
        || function == kWriteSingleRegister;
}

// How many consecutive elements a request of `quantity` names from an element of `type`: one
// per element, and for register writes on the 32-bit counters one per pair of registers.
int ElementsNamed(std::uint8_t function, const RegisterType &type, int quantity)
{
    const bool registerWrite
        = function == kWriteSingleRegister || function == kWriteMultipleRegisters;
    if (registerWrite && type.kind == RegKind::Counter32)
        return (quantity + 1) / 2;
    return quantity;
}

int QuantityLimit(std::uint8_t function)
{
    switch (function) {
    case kReadCoils:
    case kReadDiscreteInputs:
        return kMaxReadBits;
    case kReadHoldingRegisters:
        return kMaxReadRegisters;
    case kWriteMultipleCoils:
        return kMaxWriteBits;
    case kWriteMultipleRegisters:
        return kMaxWriteRegisters;
    default:
        return 1;
    }
}

// The data bytes of the answer to a read of `quantity` from an element of `type`: a bit per
// coil, two bytes per register, four per 32-bit counter.
int AnswerDataBytes(std::uint8_t function, const RegisterType &type, int quantity)
{
    if (function == kReadCoils || function == kReadDiscreteInputs)
        return (quantity + 7) / 8;
    return type.kind == RegKind::Counter32 ? 4 * quantity : 2 * quantity;
}

// The byte count a 15 or 16 of `quantity` must carry.
int DataBytesFor(std::uint8_t function, int quantity)
{
    return function == kWriteMultipleCoils ? (quantity + 7) / 8 : 2 * quantity;
}

std::uint8_t CheckValue(std::uint8_t function, const QByteArray &body, PduRequest *r)
{
    r->address = Word16At(body, 0);
    switch (function) {
    case kWriteSingleCoil:
        r->quantity = 1;
        r->value = Word16At(body, 2);
        return r->value == kCoilOn || r->value == kCoilOff ? 0 : kExceptionIllegalDataValue;
    case kWriteSingleRegister:
        r->quantity = 1;
        r->value = Word16At(body, 2);
        r->data = body.mid(2, 2);
        return 0;
    default:
        break;
    }
    r->quantity = Word16At(body, 2);
    if (r->quantity < 1 || r->quantity > QuantityLimit(function))
        return kExceptionIllegalDataValue;
    if (function == kWriteMultipleCoils || function == kWriteMultipleRegisters) {
        const int byteCount = static_cast<std::uint8_t>(body.at(4));
        r->data = body.mid(5);
        if (byteCount != DataBytesFor(function, r->quantity) || r->data.size() != byteCount)
            return kExceptionIllegalDataValue;
    }
    return 0;
}

// The counters a request in the counter pairs names, from the registers it counts.
std::uint8_t LocateCounterPairs(PduRequest *r)
{
    const int offset = r->address - kCounterPairBase;
    const int last = offset + r->quantity - 1;
    if (last >= kCounterPairRegisters)
        return kExceptionIllegalDataAddress;
    const RegisterType *counters = FindRegisterType(QStringLiteral("32CV"));
    r->pairs = true;
    r->firstHalf = offset % 2;
    r->first = DeviceElement { counters, counters->firstElement + offset / 2 };
    r->elements = last / 2 - offset / 2 + 1;
    return 0;
}

} // namespace

bool NamesCounterPairs(std::uint8_t function, int address)
{
    const bool registers = function == kReadHoldingRegisters || function == kWriteSingleRegister
        || function == kWriteMultipleRegisters;
    return registers && address >= kCounterPairBase
        && address < kCounterPairBase + kCounterPairRegisters;
}

bool IsKnownFunction(std::uint8_t function)
{
    return HasShortBody(function) || function == kWriteMultipleCoils
        || function == kWriteMultipleRegisters;
}

bool IsWriteFunction(std::uint8_t function)
{
    return function == kWriteSingleCoil || function == kWriteSingleRegister
        || function == kWriteMultipleCoils || function == kWriteMultipleRegisters;
}

bool PduBodyFits(std::uint8_t function, const QByteArray &body)
{
    if (!IsKnownFunction(function))
        return true; // answered with "illegal function" whatever it carries
    if (HasShortBody(function))
        return body.size() == 4;
    return body.size() >= 5;
}

bool PduRequest::IsBitFunction() const
{
    return function == kReadCoils || function == kReadDiscreteInputs || function == kWriteSingleCoil
        || function == kWriteMultipleCoils;
}

bool PduRequest::CoilAt(int i) const
{
    return (static_cast<std::uint8_t>(data.at(i / 8)) >> (i % 8) & 1) != 0;
}

std::uint16_t PduRequest::RegisterAt(int k) const
{
    return Word16At(data, 2 * k);
}

std::uint8_t CheckPdu(std::uint8_t function, const QByteArray &body, PduRequest *request,
                      PduView view)
{
    PduRequest r;
    r.function = function;
    if (!IsKnownFunction(function))
        return kExceptionIllegalFunction;
    if (!PduBodyFits(function, body))
        return kExceptionIllegalDataValue;
    if (const std::uint8_t code = CheckValue(function, body, &r))
        return code;
    if (view == PduView::Gateway && NamesCounterPairs(function, r.address)) {
        if (const std::uint8_t code = LocateCounterPairs(&r))
            return code;
        *request = r;
        return 0;
    }
    const std::optional<DeviceElement> start
        = LocateElement(function, static_cast<std::uint16_t>(r.address));
    // The quantity limit of 03 counts registers; 32-bit counters take two registers' bytes
    // each, so the answer's one-byte count bounds them too (a quantity, not an address).
    if (start && !IsWriteFunction(function)
        && AnswerDataBytes(function, *start->type, r.quantity) > kMaxReadDataBytes)
        return kExceptionIllegalDataValue;
    r.elements = start ? ElementsNamed(function, *start->type, r.quantity) : r.quantity;
    const std::optional<DeviceElement> first = LocateRange(function, r.address, r.elements);
    if (!first)
        return kExceptionIllegalDataAddress;
    r.first = *first;
    *request = r;
    return 0;
}

QByteArray ExceptionPdu(std::uint8_t function, std::uint8_t code)
{
    QByteArray pdu;
    pdu.append(static_cast<char>(function | 0x80));
    pdu.append(static_cast<char>(code));
    return pdu;
}

QByteArray BitsPdu(std::uint8_t function, const QVector<bool> &bits)
{
    QByteArray data((bits.size() + 7) / 8, '\0');
    for (int i = 0; i < bits.size(); ++i) {
        if (bits.at(i))
            data[i / 8] = static_cast<char>(data.at(i / 8) | 1 << (i % 8));
    }
    QByteArray pdu;
    pdu.append(static_cast<char>(function));
    pdu.append(static_cast<char>(data.size()));
    return pdu + data;
}

QByteArray RegistersPdu(const QVector<std::uint16_t> &registers)
{
    QByteArray pdu;
    pdu.append(static_cast<char>(kReadHoldingRegisters));
    pdu.append(static_cast<char>(2 * registers.size()));
    for (std::uint16_t r : registers)
        AppendWord16(pdu, r);
    return pdu;
}

QByteArray CountersPdu(const PduRequest &request, const QVector<std::uint32_t> &values)
{
    QVector<std::uint16_t> halves;
    for (std::uint32_t v : values)
        halves << static_cast<std::uint16_t>(v >> 16) << static_cast<std::uint16_t>(v);
    if (request.pairs)
        halves = halves.mid(request.firstHalf, request.quantity);
    return RegistersPdu(halves);
}

QByteArray WriteEchoPdu(const PduRequest &request)
{
    QByteArray pdu;
    pdu.append(static_cast<char>(request.function));
    AppendWord16(pdu, static_cast<std::uint16_t>(request.address));
    const bool single
        = request.function == kWriteSingleCoil || request.function == kWriteSingleRegister;
    AppendWord16(pdu, single ? request.value : static_cast<std::uint16_t>(request.quantity));
    return pdu;
}

std::uint16_t Word16At(const QByteArray &bytes, int pos)
{
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes.at(pos)) << 8
                                      | static_cast<std::uint8_t>(bytes.at(pos + 1)));
}

void AppendWord16(QByteArray &out, std::uint16_t value)
{
    out.append(static_cast<char>(value >> 8));
    out.append(static_cast<char>(value & 0xFF));
}
