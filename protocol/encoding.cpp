#include "protocol/encoding.h"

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

int DigitValue(char c)
{
    const auto code = static_cast<unsigned char>(c);
    if (code < '0' || code >= 0x80)
        return 0;
    if (code <= '?')
        return code - 0x30;
    if (code == '@')
        return 0;
    return code - 0x37;
}

std::uint8_t HexByteAt(const QByteArray &text, int pos)
{
    const auto at = [&text](int i) { return i >= 0 && i < text.size() ? text.at(i) : '0'; };
    return static_cast<std::uint8_t>(HexDigitValue(at(pos)) * 16 + HexDigitValue(at(pos + 1)));
}

std::uint8_t ComputeLrc(const QByteArray &bytes)
{
    unsigned sum = 0;
    for (char b : bytes)
        sum += static_cast<unsigned char>(b);
    return static_cast<std::uint8_t>(-sum);
}

QByteArray EncodeRequest(int station, std::uint8_t function, const QByteArray &body)
{
    QByteArray message;
    message.reserve(2 + body.size());
    message.append(static_cast<char>(station & 0xFF));
    message.append(static_cast<char>(function));
    message.append(body);

    QByteArray frame;
    frame.reserve(1 + 2 * message.size() + 4);
    frame.append(':');
    for (char b : message)
        AppendHexByte(frame, static_cast<std::uint8_t>(b));
    AppendHexByte(frame, ComputeLrc(message));
    frame.append("\r\n");
    return frame;
}

std::uint16_t ModbusAddress(const RegisterType &type, int element)
{
    const bool high = type.boundary != 0 && element >= type.boundary;
    // Unsigned, so an element number of any size wraps to its low 16 bits instead of overflowing.
    const unsigned base = high ? type.highBase : type.base;
    return static_cast<std::uint16_t>(base + unsigned(element));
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
