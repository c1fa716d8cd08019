#include "protocol/encoding.h"

#include "protocol/modbus_functions.h"

char HexDigit(unsigned v)
{
    v &= 0x0F;
    return static_cast<char>(v < 10 ? '0' + v : 'A' + (v - 10));
}

void AppendHexByte(QByteArray &out, std::uint8_t byte)
{
    out.append(HexDigit(byte >> 4));
    out.append(HexDigit(byte));
}

std::uint8_t ComputeLrc(const std::uint8_t *bytes, int count)
{
    unsigned sum = 0;
    for (int i = 0; i < count; ++i)
        sum += bytes[i];
    return static_cast<std::uint8_t>(-sum);
}

std::uint8_t ComputeLrc(const QByteArray &bytes)
{
    return ComputeLrc(reinterpret_cast<const std::uint8_t *>(bytes.constData()), bytes.size());
}

QByteArray EncodeRequest(int station, std::uint8_t function, const std::uint8_t *body, int bodySize)
{
    // The message bytes are station, function and body; the frame is written in place, so the
    // request costs one allocation, its own.
    const std::uint8_t head[2] = { static_cast<std::uint8_t>(station & 0xFF), function };
    // LRCs add up: the message's is that of its head plus that of its body, modulo 256.
    const unsigned sum = ComputeLrc(head, 2) + ComputeLrc(body, bodySize);

    QByteArray frame(1 + 2 * (2 + bodySize) + 4, Qt::Uninitialized);
    char *out = frame.data();
    const auto put = [&out](std::uint8_t byte) {
        *out++ = HexDigit(byte >> 4);
        *out++ = HexDigit(byte);
    };
    *out++ = ':';
    put(head[0]);
    put(head[1]);
    for (int i = 0; i < bodySize; ++i)
        put(body[i]);
    put(static_cast<std::uint8_t>(sum));
    *out++ = '\r';
    *out++ = '\n';
    return frame;
}

QByteArray EncodeRequest(int station, std::uint8_t function, const QByteArray &body)
{
    return EncodeRequest(station, function,
                         reinterpret_cast<const std::uint8_t *>(body.constData()), body.size());
}

std::uint16_t ModbusAddress(const RegisterType &type, int element)
{
    const bool high = type.boundary != 0 && element >= type.boundary;
    // Unsigned, so an element number of any size wraps to its low 16 bits instead of overflowing.
    const unsigned base = high ? type.highBase : type.base;
    return static_cast<std::uint16_t>(base + unsigned(element));
}

bool FunctionReaches(std::uint8_t function, const RegisterType &type)
{
    switch (function) {
    case kReadDiscreteInputs:
        return type.kind == RegKind::Bit;
    case kReadCoils:
    case kWriteSingleCoil:
    case kWriteMultipleCoils:
        return type.kind == RegKind::Bit && type.writeFunction != 0;
    case kReadHoldingRegisters:
    case kWriteSingleRegister:
    case kWriteMultipleRegisters:
        return type.kind != RegKind::Bit;
    default:
        return false;
    }
}

std::optional<DeviceElement> LocateElement(std::uint8_t function, std::uint16_t address)
{
    for (const RegisterType &type : kRegisterTypes) {
        if (!FunctionReaches(function, type))
            continue;
        // An address lies either in the range from base or, past the boundary, in the range
        // from highBase; the address map itself decides which one is real.
        const int candidates[] = { address - type.base, address - type.highBase };
        for (int element : candidates) {
            if (AreaSlot(type, element) >= 0 && ModbusAddress(type, element) == address)
                return DeviceElement { &type, element };
        }
    }
    return std::nullopt;
}

std::optional<DeviceElement> LocateRange(std::uint8_t function, int address, int elements)
{
    const int lastAddress = address + elements - 1;
    if (address < 0 || elements < 1 || lastAddress > 0xFFFF)
        return std::nullopt;
    const std::optional<DeviceElement> first
        = LocateElement(function, static_cast<std::uint16_t>(address));
    if (!first || CrossedBoundary(*first->type, first->element, elements) != 0)
        return std::nullopt;
    const std::optional<DeviceElement> last
        = LocateElement(function, static_cast<std::uint16_t>(lastAddress));
    if (!last || last->type != first->type || last->element != first->element + elements - 1)
        return std::nullopt;
    return first;
}

int CrossedBoundary(const RegisterType &type, std::int64_t start, std::int64_t elements)
{
    if (type.boundary == 0)
        return 0;
    return start < type.boundary && start + elements > type.boundary ? type.boundary : 0;
}

int ReadDataBytes(const RegisterType &type, int count)
{
    switch (type.kind) {
    case RegKind::Bit:
        return count;
    case RegKind::Word:
        return 2 * count;
    case RegKind::Counter32:
        return 4 * count;
    }
    return 0;
}

ReplyGeometry ReadReplyGeometry(const RegisterType &type, int station, int count)
{
    if (station == 0)
        return {};
    const int dataBytes = ReadDataBytes(type, count);
    return { kReadReplyOverhead + 2 * dataBytes, 7, 2 * dataBytes };
}

ReplyGeometry WriteReplyGeometry(int station)
{
    return { station == 0 ? 0 : kShortFrameLength, 0, 0 };
}

namespace {

char CharAt(const QByteArray &text, int i)
{
    return i >= 0 && i < text.size() ? text.at(i) : '\0';
}

bool LrcMatches(const QByteArray &answer)
{
    const int length = answer.size();
    const int bytes = length > 5 ? (length - 5) / 2 : 0;
    // The message bytes pass through a small buffer piece by piece: LRCs of pieces add up to
    // the message's, modulo 256, so checking an answer allocates nothing.
    std::uint8_t piece[64];
    unsigned sum = 0;
    for (int j = 0; j < bytes;) {
        int n = 0;
        for (; n < 64 && j < bytes; ++n, ++j)
            piece[n] = HexByteAt(answer, 1 + 2 * j);
        sum += ComputeLrc(piece, n);
    }
    const auto lrc = static_cast<std::uint8_t>(sum);
    return DigitValue(CharAt(answer, length - 4)) == lrc >> 4
        && DigitValue(CharAt(answer, length - 3)) == (lrc & 0x0F);
}

} // namespace

AnswerFit FitOfAnswer(const QByteArray &request, const QByteArray &answer, bool read, int dataBytes)
{
    if (CharAt(answer, 0) != ':' || !LrcMatches(answer))
        return AnswerFit::NotAFrame;
    const auto same = [&](int pos) { return HexByteAt(answer, pos) == HexByteAt(request, pos); };
    if (!same(1))
        return AnswerFit::OtherStation;
    if (!same(3))
        return AnswerFit::OtherRequest;
    // A read answer carries its byte count; a write echo repeats the address and the value or
    // quantity.
    const bool echoed = read ? HexByteAt(answer, 5) == (dataBytes & 0xFF)
                             : same(5) && same(7) && same(9) && same(11);
    return echoed ? AnswerFit::Fits : AnswerFit::OtherRequest;
}
