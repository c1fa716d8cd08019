#include "host/tags/tag.h"

#include "protocol/encoding.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace {

struct TypeName
{
    TagType type;
    const char *name;
};

const TypeName kTypeNames[] = {
    { TagType::Bool, "bool" },   { TagType::Int16, "int16" },   { TagType::Uint16, "uint16" },
    { TagType::Int32, "int32" }, { TagType::Uint32, "uint32" }, { TagType::Float32, "float32" },
};

bool IsPairType(TagType type)
{
    return type == TagType::Int32 || type == TagType::Uint32 || type == TagType::Float32;
}

bool IsIntegerType(TagType type)
{
    return type != TagType::Float32;
}

float FloatOfBits(std::uint32_t bits)
{
    float f = 0;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

std::uint32_t BitsOfFloat(float f)
{
    std::uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

// The shortest text of `value` that reads back as the same float (at most 9 digits), without an
// exponent below 1e9: 250, not 2.5e+02.
QString FloatText(double value)
{
    const double f = static_cast<double>(static_cast<float>(value));
    int digits = 1;
    while (digits < 9
           && static_cast<float>(QString::number(f, 'g', digits).toDouble())
               != static_cast<float>(f))
        ++digits;
    const double magnitude = std::fabs(f);
    if (magnitude >= 1 && magnitude < 1e9)
        digits = std::max(digits, static_cast<int>(std::floor(std::log10(magnitude))) + 1);
    return QString::number(f, 'g', digits);
}

} // namespace

double Slack(double limit)
{
    return 1e-12 * std::fmax(1.0, std::fabs(limit));
}

namespace {

// A limit or value with its unit for messages: "250 l".
QString WithUnit(const Tag &tag, double value)
{
    const QString text = TagValueText(tag, value);
    return tag.unit.isEmpty() ? text : text + QLatin1Char(' ') + tag.unit;
}

QString LimitsText(const Tag &tag)
{
    return QStringLiteral("%1..%2").arg(TagValueText(tag, tag.min), TagValueText(tag, tag.max))
        + (tag.unit.isEmpty() ? QString() : QLatin1Char(' ') + tag.unit);
}

} // namespace

const char *TagTypeName(TagType type)
{
    for (const TypeName &t : kTypeNames) {
        if (t.type == type)
            return t.name;
    }
    return "";
}

std::optional<TagType> ParseTagType(const QString &name)
{
    for (const TypeName &t : kTypeNames) {
        if (name == QLatin1String(t.name))
            return t.type;
    }
    return std::nullopt;
}

QString TagTypeNames()
{
    QStringList names;
    for (const TypeName &t : kTypeNames)
        names << QLatin1String(t.name);
    return names.join(QStringLiteral(", "));
}

const char *WordOrderName(WordOrder order)
{
    return order == WordOrder::LowFirst ? "low-first" : "high-first";
}

std::optional<TagScale> TagScale::FromPoints(double r0, double r1, double v0, double v1)
{
    if (r0 == r1 || v0 == v1)
        return std::nullopt;
    TagScale s;
    s.gain = (v1 - v0) / (r1 - r0);
    s.offset = v0 - r0 * s.gain;
    return s;
}

bool Tag::Is32Bit() const
{
    return IsPairType(type);
}

int Tag::Registers() const
{
    if (item.IsBit())
        return 0;
    return item.IsCounter32() || Is32Bit() ? 2 : 1;
}

bool IsTagName(const QString &name)
{
    if (name.isEmpty() || name.size() > 64)
        return false;
    for (const QChar c : name) {
        const ushort u = c.unicode();
        const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9')
            || u == '_' || u == '-';
        if (!ok)
            return false;
    }
    return true;
}

QString TypeRefusal(const Tag &tag)
{
    const Item &item = tag.item;
    const QString typeName = QLatin1String(TagTypeName(tag.type));
    const QString first = item.ElementName(0);
    if (!item.type)
        return QStringLiteral("no address");
    if (item.IsBit()) {
        if (tag.bit >= 0)
            return QStringLiteral("%1 is a bit: only a register has bits (D100.3)").arg(first);
        if (tag.type != TagType::Bool)
            return QStringLiteral("%1 is a bit: it holds a bool, not %2").arg(first, typeName);
        if (item.count != 1)
            return QStringLiteral("a tag is one value: %1, not %2 bits").arg(first).arg(item.count);
        return QString();
    }
    if (item.IsCounter32()) {
        if (tag.bit >= 0)
            return QStringLiteral("%1 is a 32-bit counter: bits are for 16-bit registers")
                .arg(first);
        if (tag.type != TagType::Int32 && tag.type != TagType::Uint32)
            return QStringLiteral("%1 is a 32-bit counter: it holds int32 or uint32, not %2")
                .arg(first, typeName);
        if (item.count != 1)
            return QStringLiteral("a tag is one value: %1, not %2 counters")
                .arg(first)
                .arg(item.count);
        return QString();
    }
    if (tag.bit >= 0) {
        if (tag.bit > 15)
            return QStringLiteral("a register has bits 0..15, not %1").arg(tag.bit);
        if (tag.type != TagType::Bool)
            return QStringLiteral("a bit of %1 is a bool, not %2").arg(first, typeName);
        if (item.count != 1)
            return QStringLiteral("a bit of a register takes one register, not %1").arg(item.count);
        return QString();
    }
    if (tag.type == TagType::Bool)
        return QStringLiteral("%1 is a 16-bit register: a bool is one of its bits (%1.0 .. %1.15)")
            .arg(first);
    if (!tag.Is32Bit()) {
        if (item.count != 1)
            return QStringLiteral("a tag is one value: %1 takes one register, not %2")
                .arg(typeName)
                .arg(item.count);
        return QString();
    }
    if (item.count % 2 != 0)
        return QStringLiteral("%1 takes two registers: %2 is an odd count")
            .arg(typeName)
            .arg(item.count);
    if (item.count != 2)
        return QStringLiteral("a tag is one value: %1 takes two registers, not %2")
            .arg(typeName)
            .arg(item.count);
    const int boundary = CrossedBoundary(*item.type, item.start, 2);
    if (boundary != 0)
        return QStringLiteral("%1 at %2 would cross %3: its two registers lie in two address "
                              "ranges, read and written as two requests")
            .arg(typeName, first, ::ElementName(*item.type, boundary));
    return QString();
}

void RawRange(TagType type, double *lo, double *hi)
{
    switch (type) {
    case TagType::Bool:
        *lo = 0;
        *hi = 1;
        return;
    case TagType::Int16:
        *lo = -32768;
        *hi = 32767;
        return;
    case TagType::Uint16:
        *lo = 0;
        *hi = 65535;
        return;
    case TagType::Int32:
        *lo = -2147483648.0;
        *hi = 2147483647.0;
        return;
    case TagType::Uint32:
        *lo = 0;
        *hi = 4294967295.0;
        return;
    case TagType::Float32:
        *lo = -static_cast<double>(FLT_MAX);
        *hi = static_cast<double>(FLT_MAX);
        return;
    }
}

void ScaledRange(const Tag &tag, double *lo, double *hi)
{
    double r0 = 0;
    double r1 = 0;
    RawRange(tag.type, &r0, &r1);
    const double v0 = tag.scale.ToValue(r0);
    const double v1 = tag.scale.ToValue(r1);
    *lo = std::fmin(v0, v1);
    *hi = std::fmax(v0, v1);
}

TagValue DecodeTag(const Tag &tag, const std::uint32_t *elements, int count)
{
    TagValue v;
    const int needed = tag.item.count;
    if (!elements || count < needed || needed < 1)
        return v;
    v.valid = true;
    if (tag.item.IsBit()) {
        v.bits = elements[0] ? 1 : 0;
        v.raw = v.bits;
    } else if (tag.IsBitOfWord()) {
        v.bits = (elements[0] >> tag.bit) & 1u;
        v.raw = v.bits;
    } else if (tag.item.IsCounter32() || tag.Is32Bit()) {
        if (tag.item.IsCounter32()) {
            v.bits = elements[0];
        } else {
            const std::uint32_t lower = elements[0] & 0xFFFFu;
            const std::uint32_t upper = elements[1] & 0xFFFFu;
            v.bits = tag.wordOrder == WordOrder::LowFirst ? (upper << 16) | lower
                                                          : (lower << 16) | upper;
        }
        if (tag.type == TagType::Float32)
            v.raw = static_cast<double>(FloatOfBits(v.bits));
        else if (tag.type == TagType::Int32)
            v.raw = static_cast<std::int32_t>(v.bits);
        else
            v.raw = v.bits;
    } else {
        v.bits = elements[0] & 0xFFFFu;
        v.raw = tag.type == TagType::Int16 ? static_cast<std::int16_t>(v.bits)
                                           : static_cast<double>(v.bits);
    }
    v.value = tag.type == TagType::Bool ? v.raw : tag.scale.ToValue(v.raw);
    return v;
}

TagValue DecodeTag(const Tag &tag, const QVector<std::uint32_t> &elements)
{
    return DecodeTag(tag, elements.constData(), elements.size());
}

QString TagValueText(const Tag &tag, double value)
{
    if (std::isnan(value))
        return QStringLiteral("NaN");
    if (std::isinf(value))
        return value > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    if (tag.type == TagType::Float32)
        return FloatText(value);
    if (tag.scale.IsIdentity() && std::fabs(value) < 1e15 && value == std::floor(value))
        return QString::number(static_cast<qint64>(value));
    // A scaled integer: 15 digits hide the binary fraction of gains like 0.1.
    return QString::number(value, 'g', 15);
}

bool ParseTagValue(const Tag &tag, const QString &text, double *value, QString *error)
{
    const QString t = text.trimmed();
    if (tag.type == TagType::Bool) {
        const QString lower = t.toLower();
        if (lower == QLatin1String("1") || lower == QLatin1String("true")
            || lower == QLatin1String("on")) {
            *value = 1;
            return true;
        }
        if (lower == QLatin1String("0") || lower == QLatin1String("false")
            || lower == QLatin1String("off")) {
            *value = 0;
            return true;
        }
        *error = QStringLiteral("%1: '%2' is not a bool (0 or 1, true or false, on or off)")
                     .arg(tag.name, text);
        return false;
    }
    bool ok = false;
    const double v = t.toDouble(&ok);
    if (!ok) {
        *error = QStringLiteral("%1: '%2' is not a number").arg(tag.name, text);
        return false;
    }
    *value = v;
    return true;
}

bool EncodeTagWrite(const Tag &tag, double value, TagWrite *write, QString *error)
{
    if (tag.IsBitOfWord()) {
        *error = QStringLiteral("%1: a bit of %2 is written from the word as read")
                     .arg(tag.name, tag.item.ElementName(0));
        return false;
    }
    if (std::isnan(value)) {
        *error = QStringLiteral("%1: NaN is not a value to write").arg(tag.name);
        return false;
    }
    if (std::isinf(value)) {
        *error = QStringLiteral("%1: infinity is not a value to write").arg(tag.name);
        return false;
    }
    if (tag.type == TagType::Bool && value != 0 && value != 1) {
        *error = QStringLiteral("%1: a bool is 0 or 1, not %2")
                     .arg(tag.name, QString::number(value, 'g', 17));
        return false;
    }
    if (value < tag.min - Slack(tag.min) || value > tag.max + Slack(tag.max)) {
        *error = QStringLiteral("%1: %2 is outside the limits %3")
                     .arg(tag.name, WithUnit(tag, value), LimitsText(tag));
        return false;
    }
    const double exact = tag.type == TagType::Bool ? value : tag.scale.ToRaw(value);
    double lo = 0;
    double hi = 0;
    RawRange(tag.type, &lo, &hi);
    // Integers: the nearest raw step, halves away from zero; float32: the nearest float.
    const double raw = IsIntegerType(tag.type) ? std::round(exact) : exact;
    if (!std::isfinite(raw) || raw < lo || raw > hi) {
        *error = QStringLiteral("%1: %2 is raw %3, which %4 cannot hold (%5..%6)")
                     .arg(tag.name, WithUnit(tag, value), QString::number(raw, 'g', 10),
                          QLatin1String(TagTypeName(tag.type)), QString::number(lo, 'g', 10),
                          QString::number(hi, 'g', 10));
        return false;
    }
    TagWrite w;
    w.item = tag.item;
    w.valueText = WithUnit(tag, value);
    if (tag.type == TagType::Float32) {
        const float f = static_cast<float>(raw);
        w.raw = static_cast<double>(f);
        const std::uint32_t bits = BitsOfFloat(f);
        const std::uint32_t lower = bits & 0xFFFFu;
        const std::uint32_t upper = bits >> 16;
        w.values = tag.wordOrder == WordOrder::LowFirst ? QVector<std::uint32_t> { lower, upper }
                                                        : QVector<std::uint32_t> { upper, lower };
    } else {
        w.raw = raw;
        // Two's complement of negative raw values, in the type's width.
        const auto bits = static_cast<std::uint32_t>(static_cast<std::int64_t>(raw));
        if (tag.item.IsBit() || tag.item.IsCounter32()) {
            w.values = { bits };
        } else if (tag.Is32Bit()) {
            const std::uint32_t lower = bits & 0xFFFFu;
            const std::uint32_t upper = bits >> 16;
            w.values = tag.wordOrder == WordOrder::LowFirst
                ? QVector<std::uint32_t> { lower, upper }
                : QVector<std::uint32_t> { upper, lower };
        } else {
            w.values = { bits & 0xFFFFu };
        }
    }
    *write = w;
    return true;
}

WriteRequest ToWriteRequest(const Tag &tag, const TagWrite &write)
{
    WriteRequest w;
    w.item = write.item;
    w.item.text = tag.name; // the outcome names the tag
    w.values = write.values;
    w.value = write.values.value(0);
    w.valueText = write.valueText;
    return w;
}

bool EncodeBitWrite(const Tag &tag, bool on, std::uint16_t word, TagWrite *write, QString *error)
{
    if (!tag.IsBitOfWord()) {
        *error = QStringLiteral("%1: not a bit of a register").arg(tag.name);
        return false;
    }
    const auto mask = static_cast<std::uint16_t>(1u << tag.bit);
    TagWrite w;
    w.item = tag.item;
    w.raw = on ? 1 : 0;
    w.values = { static_cast<std::uint32_t>(on ? word | mask : word & ~mask) & 0xFFFFu };
    w.valueText = on ? QStringLiteral("1") : QStringLiteral("0");
    *write = w;
    return true;
}

QString OtherBitsChangedText(const Tag &tag, std::uint16_t written, std::uint16_t readBack)
{
    const std::uint16_t others = tag.IsBitOfWord()
        ? static_cast<std::uint16_t>(~(1u << tag.bit) & 0xFFFFu)
        : static_cast<std::uint16_t>(0xFFFFu);
    if (((written ^ readBack) & others) == 0)
        return QString();
    return QStringLiteral("%1 changed around the write: wrote %2, read back %3")
        .arg(tag.item.ElementName(0), HexText(written, 4), HexText(readBack, 4));
}

bool BeyondDeadband(const Tag &tag, double last, double now)
{
    if (std::isnan(last) || std::isnan(now))
        return std::isnan(last) != std::isnan(now);
    if (now == last)
        return false;
    if (tag.deadband <= 0)
        return true;
    // Infinities differ from every finite value by more than any deadband.
    return !std::isfinite(now) || !std::isfinite(last) || std::fabs(now - last) > tag.deadband;
}

Tag TagOfElement(const Item &item, int element, bool isSigned)
{
    Tag t;
    t.item = item;
    t.item.start = item.start + element;
    t.item.count = 1;
    t.item.text = item.ElementName(element);
    t.name = t.item.text;
    t.address = t.item.text;
    if (item.IsBit())
        t.type = TagType::Bool;
    else if (item.IsCounter32())
        t.type = isSigned ? TagType::Int32 : TagType::Uint32;
    else
        t.type = isSigned ? TagType::Int16 : TagType::Uint16;
    t.writable = true;
    t.fromItems = true;
    ScaledRange(t, &t.min, &t.max);
    return t;
}
