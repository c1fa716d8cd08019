#include "sim/modbus_slave.h"

#include "protocol/encoding.h"
#include "protocol/modbus_pdu.h"

#include <algorithm>

namespace {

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
    if (!PduBodyFits(function, body))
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

ModbusAsciiSlave::AddressSpan ModbusAsciiSlave::SpanOf(std::uint8_t function,
                                                       const QByteArray &body)
{
    if (!IsKnownFunction(function) || body.size() < 4)
        return {};
    const int address = Word16At(body, 0);
    PduRequest request;
    const int elements = CheckPdu(function, body, &request) == 0
        ? request.elements
        : (function == kWriteSingleCoil || function == kWriteSingleRegister ? 1
                                                                            : Word16At(body, 2));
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
    PduRequest request;
    if (const std::uint8_t code = CheckPdu(function, body, &request))
        return ExceptionReply(function, code);
    if (BeyondReadLimit(request))
        return ExceptionReply(function, kExceptionIllegalDataValue);
    switch (function) {
    case kReadCoils:
    case kReadDiscreteInputs:
        return ReadBits(request);
    case kReadHoldingRegisters:
        return ReadRegisters(request);
    case kWriteSingleCoil:
        StoreBit(request.first, request.value == kCoilOn);
        break;
    case kWriteMultipleCoils:
        for (int i = 0; i < request.quantity; ++i)
            StoreBit({ request.first.type, request.first.element + i }, request.CoilAt(i));
        break;
    default:
        StoreRegisters(request.first, request.data, request.quantity);
        break;
    }
    return ToReply(WriteEchoPdu(request));
}

bool ModbusAsciiSlave::BeyondReadLimit(const PduRequest &request) const
{
    switch (request.function) {
    case kReadCoils:
    case kReadDiscreteInputs:
        return m_limits.bits > 0 && request.quantity > m_limits.bits;
    case kReadHoldingRegisters:
        return m_limits.registers > 0 && request.quantity > m_limits.registers;
    default:
        return false;
    }
}

ModbusAsciiSlave::Reply ModbusAsciiSlave::ToReply(const QByteArray &pdu)
{
    return { static_cast<std::uint8_t>(pdu.at(0)), pdu.mid(1) };
}

ModbusAsciiSlave::Reply ModbusAsciiSlave::ReadBits(const PduRequest &request) const
{
    QVector<bool> bits(request.quantity);
    for (int i = 0; i < request.quantity; ++i)
        bits[i] = m_memory.Bit(*request.first.type, request.first.element + i);
    return ToReply(BitsPdu(request.function, bits));
}

ModbusAsciiSlave::Reply ModbusAsciiSlave::ReadRegisters(const PduRequest &request) const
{
    const DeviceElement &first = request.first;
    QVector<std::uint16_t> registers;
    for (int i = 0; i < request.quantity; ++i) {
        const int element = first.element + i;
        if (first.type->kind == RegKind::Counter32) {
            const std::uint32_t value = m_memory.Counter32(element);
            registers << static_cast<std::uint16_t>(value >> 16)
                      << static_cast<std::uint16_t>(value);
        } else {
            registers << m_memory.Word(*first.type, element);
        }
    }
    return ToReply(RegistersPdu(registers));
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
