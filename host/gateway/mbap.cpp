#include "host/gateway/mbap.h"

#include "protocol/modbus_pdu.h"

MbapTake TakeMbapFrame(QByteArray *buffer, MbapFrame *frame, QString *why)
{
    if (buffer->size() < kMbapHeaderSize)
        return MbapTake::NeedMore;
    const std::uint16_t protocol = Word16At(*buffer, 2);
    const int length = Word16At(*buffer, 4);
    if (protocol != 0) {
        *why = QStringLiteral("protocol id %1, not 0 (Modbus)").arg(protocol);
        return MbapTake::Malformed;
    }
    if (length < kMinMbapLength || length > kMaxMbapLength) {
        *why = QStringLiteral("length %1 outside %2..%3")
                   .arg(length)
                   .arg(kMinMbapLength)
                   .arg(kMaxMbapLength);
        return MbapTake::Malformed;
    }
    const int total = kMbapHeaderSize - 1 + length;
    if (buffer->size() < total)
        return MbapTake::NeedMore;
    frame->transaction = Word16At(*buffer, 0);
    frame->unit = static_cast<std::uint8_t>(buffer->at(6));
    frame->pdu = buffer->mid(kMbapHeaderSize, total - kMbapHeaderSize);
    buffer->remove(0, total);
    return MbapTake::Frame;
}

QByteArray MbapAnswer(std::uint16_t transaction, std::uint8_t unit, const QByteArray &pdu)
{
    QByteArray out;
    out.reserve(kMbapHeaderSize + pdu.size());
    AppendWord16(out, transaction);
    AppendWord16(out, 0);
    AppendWord16(out, static_cast<std::uint16_t>(pdu.size() + 1));
    out.append(static_cast<char>(unit));
    return out + pdu;
}
