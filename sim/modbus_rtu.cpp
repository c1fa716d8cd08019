#include "sim/modbus_rtu.h"

#include "protocol/encoding.h"

namespace {

// The longest request: function 16 with 123 registers (9 + 246 bytes).
constexpr int kMaxRtuFrame = 256;

std::uint8_t ByteAt(const QByteArray &bytes, int i)
{
    return static_cast<std::uint8_t>(bytes.at(i));
}

} // namespace

std::uint16_t Crc16(const QByteArray &bytes)
{
    std::uint16_t crc = 0xFFFF;
    for (const char c : bytes) {
        crc ^= static_cast<std::uint8_t>(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                            : static_cast<std::uint16_t>(crc >> 1);
    }
    return crc;
}

QByteArray EncodeRtu(int station, std::uint8_t function, const QByteArray &body)
{
    QByteArray frame;
    frame.append(static_cast<char>(station & 0xFF));
    frame.append(static_cast<char>(function));
    frame.append(body);
    const std::uint16_t crc = Crc16(frame);
    frame.append(static_cast<char>(crc & 0xFF));
    frame.append(static_cast<char>(crc >> 8));
    return frame;
}

bool RtuCrcOk(const QByteArray &frame)
{
    if (frame.size() < 4)
        return false;
    const std::uint16_t crc = Crc16(frame.left(frame.size() - 2));
    return ByteAt(frame, frame.size() - 2) == (crc & 0xFF)
        && ByteAt(frame, frame.size() - 1) == (crc >> 8);
}

int RtuRequestLength(const QByteArray &bytes)
{
    if (bytes.size() < 2)
        return 0;
    const std::uint8_t function = ByteAt(bytes, 1);
    if (function >= 0x01 && function <= 0x06)
        return 8;
    if (function == 0x0F || function == 0x10)
        return bytes.size() < 7 ? 0 : 9 + ByteAt(bytes, 6);
    return -1;
}

int RtuAnswerLength(const QByteArray &bytes)
{
    if (bytes.size() < 2)
        return 0;
    const std::uint8_t function = ByteAt(bytes, 1);
    if (function & 0x80)
        return 5;
    if (function >= 0x01 && function <= 0x03)
        return bytes.size() < 3 ? 0 : 5 + ByteAt(bytes, 2);
    if (function == 0x05 || function == 0x06 || function == 0x0F || function == 0x10)
        return 8;
    return -1;
}

QByteArray RtuToAscii(const QByteArray &rtu)
{
    return EncodeRequest(ByteAt(rtu, 0), ByteAt(rtu, 1), rtu.mid(2, rtu.size() - 4));
}

QByteArray AsciiToRtu(const QByteArray &ascii)
{
    // ":" station function body LRC CR LF: at least the two header bytes and the LRC.
    if (ascii.size() < 11 || ascii.at(0) != ':' || !ascii.endsWith("\r\n") || ascii.size() % 2 == 0)
        return QByteArray();
    QByteArray bytes;
    for (int pos = 1; pos + 1 < ascii.size() - 2; pos += 2)
        bytes.append(static_cast<char>(HexByteAt(ascii, pos)));
    bytes.chop(1); // the LRC
    return EncodeRtu(ByteAt(bytes, 0), ByteAt(bytes, 1), bytes.mid(2));
}

QByteArray RtuRequestFramer::TakeNext()
{
    // The first place where a whole request with a good CRC stands; what lies before it is
    // noise or a spoilt frame. A head that only looks like one (noise announcing a long frame)
    // so holds up nothing that follows it.
    for (int start = 0; start < m_pending.size(); ++start) {
        const QByteArray rest = m_pending.mid(start);
        const int length = RtuRequestLength(rest);
        if (length <= 0 || length > kMaxRtuFrame || rest.size() < length
            || !RtuCrcOk(rest.left(length)))
            continue;
        m_pending.remove(0, start + length);
        return rest.left(length);
    }
    // Bytes that never make a frame are not kept for ever.
    if (m_pending.size() > 2 * kMaxRtuFrame)
        m_pending.remove(0, m_pending.size() - kMaxRtuFrame);
    return QByteArray();
}
