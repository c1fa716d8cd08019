#include "sim/modbus_slave.h"

#include "protocol/encoding.h"
#include "protocol/modbus_functions.h"

#include <algorithm>

namespace {

constexpr std::uint8_t kIllegalFunction = 0x01;
constexpr std::uint8_t kIllegalDataAddress = 0x02;
constexpr std::uint8_t kIllegalDataValue = 0x03;

// The quantities of the Modbus application protocol.
constexpr int kMaxReadBits = 2000;
constexpr int kMaxWriteBits = 1968;
constexpr int kMaxReadRegisters = 125;
constexpr int kMaxWriteRegisters = 123;

constexpr std::uint16_t kCoilOn = 0xFF00;
constexpr std::uint16_t kCoilOff = 0x0000;

// ":", station, function and LRC, CR LF: the shortest frame.
constexpr int kMinFrameLength = 9;

// Only "0".."9" and "A".."F" are digits on the line: lowercase and ":".."?" are not.
bool IsFrameDigit(char c)
{
    return HexDigit(static_cast<unsigned>(DigitValue(c))) == c;
}

// The message bytes (station, function, body) of a well-framed request with a matching LRC.
std::optional<QByteArray> FrameMessage(const QByteArray &frame)
{
    if (frame.size() < kMinFrameLength || frame.at(0) != ':' || !frame.endsWith("\r\n"))
        return std::nullopt;
    const QByteArray digits = frame.mid(1, frame.size() - 3);
    if (digits.size() % 2 != 0 || !std::all_of(digits.begin(), digits.end(), IsFrameDigit))
        return std::nullopt;
    QByteArray bytes;
    for (int i = 0; i < digits.size(); i += 2)
        bytes.append(static_cast<char>(HexByteAt(digits, i)));
    const auto lrc = static_cast<std::uint8_t>(bytes.back());
    bytes.chop(1);
    if (ComputeLrc(bytes) != lrc)
        return std::nullopt;
    return bytes;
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

// The function of the register-type table that reaches the same elements: the PLC's own
// write functions 05 and 16 stand for the general tools' 15 and 06.
std::uint8_t TableFunction(std::uint8_t function)
{
    switch (function) {
    case kWriteMultipleCoils:
        return kWriteSingleCoil;
    case kWriteSingleRegister:
        return kWriteMultipleRegisters;
    default:
        return function;
    }
}

bool IsKnownFunction(std::uint8_t function)
{
    switch (function) {
    case kReadCoils:
    case kReadDiscreteInputs:
    case kReadHoldingRegisters:
    case kWriteSingleCoil:
    case kWriteSingleRegister:
    case kWriteMultipleCoils:
    case kWriteMultipleRegisters:
        return true;
    default:
        return false;
    }
}

// Functions whose body is an address and one 16-bit quantity or value, nothing else.
bool HasShortBody(std::uint8_t function)
{
    return function == kReadCoils || function == kReadDiscreteInputs
        || function == kReadHoldingRegisters || function == kWriteSingleCoil
        || function == kWriteSingleRegister;
}

// How many consecutive addresses a request of `quantity` names from an element of `type`: one
// per element, and for register writes on the 32-bit counters one per pair of registers.
int ElementsNamed(std::uint8_t function, const RegisterType &type, int quantity)
{
    if (function == kWriteSingleCoil)
        return 1;
    if (function == kWriteSingleRegister)
        quantity = 1;
    if (TableFunction(function) == kWriteMultipleRegisters && type.kind == RegKind::Counter32)
        return (quantity + 1) / 2;
    return quantity;
}

// The first element of `elements` consecutive elements from `address`, all of one device and
// on one side of its boundary; none when the range leaves the device or crosses the boundary.
std::optional<DeviceElement> LocateRange(std::uint8_t function, int address, int elements)
{
    function = TableFunction(function);
    const std::optional<DeviceElement> first = DvpMemory::Locate(function, address);
    const int lastAddress = address + elements - 1;
    if (!first || elements < 1 || lastAddress > 0xFFFF)
        return std::nullopt;
    if (CrossedBoundary(*first->type, first->element, elements) != 0)
        return std::nullopt;
    const std::optional<DeviceElement> last = DvpMemory::Locate(function, lastAddress);
    if (!last || last->type != first->type || last->element != first->element + elements - 1)
        return std::nullopt;
    return first;
}

} // namespace

Fault Fault::Always(FaultMode mode, int times)
{
    Fault fault;
    fault.mode = mode;
    fault.times = times;
    return fault;
}

Fault Fault::ForAddresses(FaultMode mode, std::uint16_t first, std::uint16_t last, int times)
{
    Fault fault = Always(mode, times);
    fault.anyAddress = false;
    fault.firstAddress = first;
    fault.lastAddress = last;
    return fault;
}

ModbusAsciiSlave::ModbusAsciiSlave(int station, DvpMemory &memory)
    : m_station(station)
    , m_memory(memory)
{
}

QByteArray ModbusAsciiSlave::Answer(const QByteArray &request)
{
    m_requests.append(request);
    const std::optional<QByteArray> message = FrameMessage(request);
    if (!message)
        return {};
    const auto station = static_cast<std::uint8_t>(message->at(0));
    const bool broadcast = station == 0;
    // A slave answers only requests addressed to it.
    if (!broadcast && station != static_cast<std::uint8_t>(m_station))
        return {};
    const auto function = static_cast<std::uint8_t>(message->at(1));
    const QByteArray body = message->mid(2);
    if (!WellFormed(function, body))
        return {};
    if (broadcast) {
        Execute(function, body);
        return {};
    }
    const Fault fault = TakeFault(function, body);
    const Reply reply = fault.mode == FaultMode::Exception
        ? ExceptionReply(function, fault.exceptionCode)
        : Execute(function, body);
    return Encode(reply, fault);
}

bool ModbusAsciiSlave::WellFormed(std::uint8_t function, const QByteArray &body)
{
    if (!IsKnownFunction(function))
        return true; // answered with "illegal function" whatever it carries
    if (HasShortBody(function))
        return body.size() == 4;
    // Address, quantity and byte count; whether the data fit is checked as a value.
    return body.size() >= 5;
}

ModbusAsciiSlave::AddressSpan ModbusAsciiSlave::SpanOf(std::uint8_t function,
                                                       const QByteArray &body)
{
    if (!IsKnownFunction(function) || body.size() < 4)
        return {};
    const int address = Word16At(body, 0);
    const int quantity
        = function == kWriteSingleCoil || function == kWriteSingleRegister ? 1 : Word16At(body, 2);
    const std::optional<DeviceElement> first = DvpMemory::Locate(TableFunction(function), address);
    const int elements = first ? ElementsNamed(function, *first->type, quantity) : quantity;
    return { true, address, std::min(0xFFFF, address + std::max(1, elements) - 1) };
}

ModbusAsciiSlave::Reply ModbusAsciiSlave::ExceptionReply(std::uint8_t function, std::uint8_t code)
{
    return { static_cast<std::uint8_t>(function | 0x80), QByteArray(1, static_cast<char>(code)) };
}

Fault ModbusAsciiSlave::TakeFault(std::uint8_t function, const QByteArray &body)
{
    if (m_fault.mode == FaultMode::None || m_fault.times == 0)
        return {};
    if (!m_fault.anyAddress) {
        const AddressSpan span = SpanOf(function, body);
        if (!span.known || span.last < m_fault.firstAddress || span.first > m_fault.lastAddress)
            return {};
    }
    const Fault taken = m_fault;
    if (m_fault.times > 0 && --m_fault.times == 0)
        m_fault = Fault();
    return taken;
}

ModbusAsciiSlave::Reply ModbusAsciiSlave::Execute(std::uint8_t function, const QByteArray &body)
{
    switch (function) {
    case kReadCoils:
    case kReadDiscreteInputs:
        return ReadBits(function, body);
    case kReadHoldingRegisters:
        return ReadRegisters(body);
    case kWriteSingleCoil:
        return WriteCoil(body);
    case kWriteSingleRegister:
        return WriteRegister(body);
    case kWriteMultipleCoils:
        return WriteCoils(body);
    case kWriteMultipleRegisters:
        return WriteRegisters(body);
    default:
        return ExceptionReply(function, kIllegalFunction);
    }
}

ModbusAsciiSlave::Reply ModbusAsciiSlave::ReadBits(std::uint8_t function,
                                                   const QByteArray &body) const
{
    const int quantity = Word16At(body, 2);
    if (quantity < 1 || quantity > kMaxReadBits)
        return ExceptionReply(function, kIllegalDataValue);
    const std::optional<DeviceElement> first = LocateRange(function, Word16At(body, 0), quantity);
    if (!first)
        return ExceptionReply(function, kIllegalDataAddress);

    // The first bit goes into the least significant bit of the first byte.
    QByteArray data((quantity + 7) / 8, '\0');
    for (int i = 0; i < quantity; ++i) {
        if (m_memory.Bit(*first->type, first->element + i))
            data[i / 8] = static_cast<char>(data.at(i / 8) | 1 << (i % 8));
    }
    Reply reply { function, QByteArray(1, static_cast<char>(data.size())) };
    reply.body.append(data);
    return reply;
}

ModbusAsciiSlave::Reply ModbusAsciiSlave::ReadRegisters(const QByteArray &body) const
{
    const int quantity = Word16At(body, 2);
    if (quantity < 1 || quantity > kMaxReadRegisters)
        return ExceptionReply(kReadHoldingRegisters, kIllegalDataValue);
    const std::optional<DeviceElement> first
        = LocateRange(kReadHoldingRegisters, Word16At(body, 0), quantity);
    if (!first)
        return ExceptionReply(kReadHoldingRegisters, kIllegalDataAddress);

    QByteArray data;
    for (int i = 0; i < quantity; ++i) {
        const int element = first->element + i;
        if (first->type->kind == RegKind::Counter32) {
            const std::uint32_t value = m_memory.Counter32(element);
            AppendWord16(data, static_cast<std::uint16_t>(value >> 16));
            AppendWord16(data, static_cast<std::uint16_t>(value));
        } else {
            AppendWord16(data, m_memory.Word(*first->type, element));
        }
    }
    Reply reply { kReadHoldingRegisters, QByteArray(1, static_cast<char>(data.size())) };
    reply.body.append(data);
    return reply;
}

ModbusAsciiSlave::Reply ModbusAsciiSlave::WriteCoil(const QByteArray &body)
{
    const std::uint16_t value = Word16At(body, 2);
    if (value != kCoilOn && value != kCoilOff)
        return ExceptionReply(kWriteSingleCoil, kIllegalDataValue);
    const std::optional<DeviceElement> coil
        = DvpMemory::Locate(kWriteSingleCoil, Word16At(body, 0));
    if (!coil)
        return ExceptionReply(kWriteSingleCoil, kIllegalDataAddress);
    StoreBit(*coil, value == kCoilOn);
    return { kWriteSingleCoil, body };
}

ModbusAsciiSlave::Reply ModbusAsciiSlave::WriteCoils(const QByteArray &body)
{
    const int address = Word16At(body, 0);
    const int quantity = Word16At(body, 2);
    const int byteCount = static_cast<std::uint8_t>(body.at(4));
    const QByteArray data = body.mid(5);
    if (quantity < 1 || quantity > kMaxWriteBits || byteCount != (quantity + 7) / 8
        || data.size() != byteCount)
        return ExceptionReply(kWriteMultipleCoils, kIllegalDataValue);
    const std::optional<DeviceElement> first = LocateRange(kWriteMultipleCoils, address, quantity);
    if (!first)
        return ExceptionReply(kWriteMultipleCoils, kIllegalDataAddress);
    // The first coil is the least significant bit of the first byte, as in a read answer.
    for (int i = 0; i < quantity; ++i) {
        const bool on = (static_cast<std::uint8_t>(data.at(i / 8)) >> (i % 8) & 1) != 0;
        StoreBit({ first->type, first->element + i }, on);
    }
    return { kWriteMultipleCoils, body.left(4) };
}

ModbusAsciiSlave::Reply ModbusAsciiSlave::WriteRegister(const QByteArray &body)
{
    const int address = Word16At(body, 0);
    const std::optional<DeviceElement> first = LocateRange(kWriteSingleRegister, address, 1);
    if (!first)
        return ExceptionReply(kWriteSingleRegister, kIllegalDataAddress);
    StoreRegisters(*first, body.mid(2, 2), 1);
    // The answer repeats the request.
    return { kWriteSingleRegister, body };
}

ModbusAsciiSlave::Reply ModbusAsciiSlave::WriteRegisters(const QByteArray &body)
{
    const int address = Word16At(body, 0);
    const int quantity = Word16At(body, 2);
    const int byteCount = static_cast<std::uint8_t>(body.at(4));
    const QByteArray registers = body.mid(5);
    if (quantity < 1 || quantity > kMaxWriteRegisters || byteCount != 2 * quantity
        || registers.size() != byteCount)
        return ExceptionReply(kWriteMultipleRegisters, kIllegalDataValue);
    const std::optional<DeviceElement> start = DvpMemory::Locate(kWriteMultipleRegisters, address);
    const std::optional<DeviceElement> first = start
        ? LocateRange(kWriteMultipleRegisters, address,
                      ElementsNamed(kWriteMultipleRegisters, *start->type, quantity))
        : std::nullopt;
    if (!first)
        return ExceptionReply(kWriteMultipleRegisters, kIllegalDataAddress);
    StoreRegisters(*first, registers, quantity);
    // The answer repeats address and quantity.
    return { kWriteMultipleRegisters, body.left(4) };
}

void ModbusAsciiSlave::StoreRegisters(const DeviceElement &first, const QByteArray &registers,
                                      int quantity)
{
    if (first.type->kind == RegKind::Counter32) {
        WriteCounters(first, registers, quantity);
        return;
    }
    for (int k = 0; k < quantity; ++k)
        StoreWord({ first.type, first.element + k }, Word16At(registers, 2 * k));
}

void ModbusAsciiSlave::WriteCounters(const DeviceElement &first, const QByteArray &registers,
                                     int quantity)
{
    for (int j = 0; 2 * j < quantity; ++j) {
        const int counter = first.element + j;
        const std::uint32_t high = Word16At(registers, 4 * j);
        // An odd last register carries only a high half; the low half stays as it was.
        const std::uint32_t low = 2 * j + 1 < quantity ? Word16At(registers, 4 * j + 2)
                                                       : m_memory.Counter32(counter) & 0xFFFF;
        StoreCounter({ first.type, counter }, high << 16 | low);
    }
}

void ModbusAsciiSlave::StoreBit(const DeviceElement &element, bool on)
{
    if (m_memory.SetBit(*element.type, element.element, on))
        m_applied.append({ m_station, element, on ? 1u : 0u });
}

void ModbusAsciiSlave::StoreWord(const DeviceElement &element, std::uint16_t value)
{
    if (m_memory.SetWord(*element.type, element.element, value))
        m_applied.append({ m_station, element, value });
}

void ModbusAsciiSlave::StoreCounter(const DeviceElement &counter, std::uint32_t value)
{
    if (m_memory.SetCounter32(counter.element, value))
        m_applied.append({ m_station, counter, value });
}

QList<AppliedWrite> ModbusAsciiSlave::TakeAppliedWrites()
{
    QList<AppliedWrite> taken;
    taken.swap(m_applied);
    return taken;
}

QByteArray ModbusAsciiSlave::Encode(const Reply &reply, const Fault &fault) const
{
    const int station = fault.mode == FaultMode::WrongStation ? m_station + 1 : m_station;
    const auto function = static_cast<std::uint8_t>(
        fault.mode == FaultMode::WrongFunction ? reply.function + 1 : reply.function);
    QByteArray frame = EncodeRequest(station, function, reply.body);

    switch (fault.mode) {
    case FaultMode::Silent:
        return {};
    case FaultMode::BadLrc: {
        const int lrcAt = frame.size() - 4;
        QByteArray lrc;
        AppendHexByte(lrc, static_cast<std::uint8_t>(HexByteAt(frame, lrcAt) + 1));
        frame.replace(lrcAt, 2, lrc);
        break;
    }
    case FaultMode::Truncated:
        frame.chop(std::max(0, fault.truncateChars));
        break;
    case FaultMode::Garbage:
        for (int i = 0; i < frame.size(); ++i)
            frame[i] = i % 2 == 0 ? '\xFF' : '~';
        break;
    case FaultMode::LowercaseHex:
        frame = frame.toLower();
        break;
    case FaultMode::None:
    case FaultMode::WrongStation:
    case FaultMode::WrongFunction:
    case FaultMode::Exception:
        break;
    }
    return frame;
}
