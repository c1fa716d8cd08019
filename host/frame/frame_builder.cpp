#include "host/frame/frame_builder.h"

#include "host/items/items.h"

#include "protocol/encoding.h"
#include "protocol/modbus_functions.h"
#include "sim/memory_item.h"

#include <QRegularExpression>
#include <QStringList>
#include <QVector>

namespace {

// Quantities one request carries at most (the Modbus application protocol's limits).
constexpr int kMaxReadBits = 2000;
constexpr int kMaxReadRegisters = 125;
constexpr int kMaxWriteBits = 1968;
constexpr int kMaxWriteRegisters = 123;

void AppendWord(QByteArray &body, unsigned value)
{
    body.append(static_cast<char>((value >> 8) & 0xFF));
    body.append(static_cast<char>(value & 0xFF));
}

// One request's part of the range: `count` elements from `start`.
struct Part
{
    int start;
    int count;
};

// The range as its requests: two where it crosses M1536 or D4096.
QList<Part> PartsOf(const RegisterType &type, int start, int count)
{
    const int boundary = CrossedBoundary(type, start, count);
    if (boundary == 0)
        return { { start, count } };
    return { { start, boundary - start }, { boundary, start + count - boundary } };
}

QByteArray ReadFrame(int station, const RegisterType &type, const Part &part)
{
    QByteArray body;
    AppendWord(body, ModbusAddress(type, part.start));
    AppendWord(body, static_cast<unsigned>(part.count));
    return EncodeRequest(station, type.readFunction, body);
}

QByteArray WriteFrame(int station, const RegisterType &type, const Part &part,
                      const QVector<std::uint32_t> &values)
{
    QByteArray body;
    AppendWord(body, ModbusAddress(type, part.start));
    if (type.kind == RegKind::Bit && part.count == 1) {
        AppendWord(body, values.at(0) ? 0xFF00 : 0x0000);
        return EncodeRequest(station, kWriteSingleCoil, body);
    }
    if (type.kind == RegKind::Bit) {
        AppendWord(body, static_cast<unsigned>(part.count));
        QByteArray bits((part.count + 7) / 8, '\0');
        for (int i = 0; i < part.count; ++i)
            if (values.at(i))
                bits[i / 8] = static_cast<char>(bits.at(i / 8) | (1 << (i % 8)));
        body.append(static_cast<char>(bits.size()));
        body.append(bits);
        return EncodeRequest(station, kWriteMultipleCoils, body);
    }
    const bool counters = type.kind == RegKind::Counter32;
    const int registers = counters ? 2 * part.count : part.count;
    AppendWord(body, static_cast<unsigned>(registers));
    body.append(static_cast<char>(2 * registers));
    for (const std::uint32_t v : values) {
        if (counters)
            AppendWord(body, v >> 16);
        AppendWord(body, v & 0xFFFF);
    }
    return EncodeRequest(station, kWriteMultipleRegisters, body);
}

QString TypeLimit(const RegisterType &type, bool write)
{
    const int limit = type.kind == RegKind::Bit ? (write ? kMaxWriteBits : kMaxReadBits)
        : type.kind == RegKind::Counter32 ? (write ? kMaxWriteRegisters / 2 : kMaxReadRegisters / 2)
                                          : (write ? kMaxWriteRegisters : kMaxReadRegisters);
    return QString::number(limit);
}

bool CountFits(const RegisterType &type, int count, bool write)
{
    return count >= 1 && count <= TypeLimit(type, write).toInt();
}

} // namespace

bool BuildFrames(const QString &text, int station, QList<QByteArray> *frames, QString *error)
{
    const QStringList words
        = text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    const QString verb = words.value(0);
    const bool write = verb == QLatin1String("write");
    if ((verb != QLatin1String("read") && !write) || words.size() < 2
        || (!write && words.size() > 3) || (write && words.size() < 3)) {
        *error = QStringLiteral("'%1': expected \"read ITEM [COUNT]\" or \"write ITEM VALUE...\", "
                                "e.g. \"read D100 4\", \"write D100 5\"")
                     .arg(text);
        return false;
    }
    const QString item = words.at(1);
    if (item.contains(QLatin1Char(':'))) {
        *error = QStringLiteral("'%1': give the count after the item (read D100 4), not as :N")
                     .arg(item);
        return false;
    }
    const int count = write ? int(words.size()) - 2 : words.size() == 3 ? words.at(2).toInt() : 1;
    if (!write && words.size() == 3
        && !QRegularExpression(QStringLiteral("^[0-9]+$")).match(words.at(2)).hasMatch()) {
        *error = QStringLiteral("'%1': the count must be a number").arg(words.at(2));
        return false;
    }
    QString rangeError;
    const std::optional<MemoryRange> range = ParseMemoryRange(
        count == 1 ? item : item + QLatin1Char(':') + QString::number(count), &rangeError);
    if (!range) {
        *error = rangeError;
        return false;
    }
    const RegisterType &type = *range->first.type;
    if (range->station != 0)
        station = range->station;
    if (!CountFits(type, count, write)) {
        *error = QStringLiteral("%1 %2 %3: one request carries 1 to %4 %5")
                     .arg(verb, item)
                     .arg(count)
                     .arg(TypeLimit(type, write),
                          type.kind == RegKind::Bit        ? QStringLiteral("bits")
                              : type.kind == RegKind::Word ? QStringLiteral("registers")
                                                           : QStringLiteral("32-bit counters"));
        return false;
    }
    if (!write && station == 0) {
        *error = QStringLiteral("station 0 is the broadcast address: no PLC answers a read");
        return false;
    }
    if (write && type.writeFunction == 0) {
        *error = InputRefusal(item);
        return false;
    }
    QVector<std::uint32_t> values;
    for (int i = 2; write && i < words.size(); ++i) {
        const std::optional<std::int64_t> number = ParseValueNumber(type, words.at(i));
        const std::optional<std::uint32_t> fitted = number ? FitValue(type, *number) : std::nullopt;
        if (!fitted) {
            *error = QStringLiteral("value '%1' does not fit %2 (%3)")
                         .arg(words.at(i), QLatin1String(type.name),
                              type.kind == RegKind::Bit ? QStringLiteral("0 or 1")
                                  : type.kind == RegKind::Word
                                  ? QStringLiteral("-32768..65535, or 0x hex")
                                  : QStringLiteral("-2147483648..4294967295, or 0x hex"));
            return false;
        }
        values.append(*fitted);
    }
    QList<QByteArray> built;
    int done = 0;
    for (const Part &part : PartsOf(type, range->first.element, count)) {
        built.append(write ? WriteFrame(station, type, part, values.mid(done, part.count))
                           : ReadFrame(station, type, part));
        done += part.count;
    }
    *frames = built;
    return true;
}
