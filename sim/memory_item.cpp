#include "sim/memory_item.h"

#include "address/address_services.h"

#include <QRegularExpression>
#include <limits>

namespace {

bool IsDecimalNumber(const QString &text)
{
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    return digits.match(text).hasMatch();
}

// The number a text writes for the address services' parser ("X" and "Y" in octal).
bool WrittenInOctal(const RegisterType &type)
{
    return ParseAddressText(QLatin1String(type.name), QStringLiteral("10")) == 8;
}

void SetError(QString *error, const QString &message)
{
    if (error)
        *error = message;
}

} // namespace

std::optional<MemoryRange> ParseMemoryRange(const QString &text, QString *error)
{
    MemoryRange range;
    QString item = text;
    const int slash = item.indexOf(QLatin1Char('/'));
    if (slash >= 0) {
        const QString station = item.left(slash);
        bool ok = IsDecimalNumber(station);
        range.station = ok ? station.toInt(&ok) : 0;
        if (!ok || range.station < 1 || range.station > 247) {
            SetError(error, QStringLiteral("'%1': the station must be 1 to 247").arg(text));
            return std::nullopt;
        }
        item = item.mid(slash + 1);
    }
    const int colon = item.indexOf(QLatin1Char(':'));
    if (colon >= 0) {
        const QString count = item.mid(colon + 1);
        bool ok = IsDecimalNumber(count);
        range.count = ok ? count.toInt(&ok) : 0;
        if (!ok || range.count < 1) {
            SetError(error, QStringLiteral("'%1': the count must be a positive number").arg(text));
            return std::nullopt;
        }
        item = item.left(colon);
    }
    const RegisterType *type = RegisterTypeAtStart(item);
    if (!type) {
        SetError(error,
                 QStringLiteral("'%1': unknown register type (X, Y, M, S, T, C, D, TV, CV, 32CV)")
                     .arg(text));
        return std::nullopt;
    }
    const QString number = item.mid(int(qstrlen(type->name)));
    const int element
        = IsDecimalNumber(number) ? ParseAddressText(QLatin1String(type->name), number) : -1;
    if (element < 0) {
        SetError(
            error,
            QStringLiteral("'%1': the element number must be %2")
                .arg(text,
                     WrittenInOctal(*type) ? QStringLiteral("octal") : QStringLiteral("decimal")));
        return std::nullopt;
    }
    range.first = { type, element };
    const std::int64_t last = std::int64_t(element) + range.count - 1;
    if (!DvpMemory::Contains(*type, element) || last > std::numeric_limits<int>::max()
        || !DvpMemory::Contains(*type, int(last))) {
        SetError(error, QStringLiteral("'%1': the PLC has no such element").arg(text));
        return std::nullopt;
    }
    return range;
}

std::optional<MemoryPreset> ParseMemoryPreset(const QString &text, QString *error)
{
    const int equals = text.indexOf(QLatin1Char('='));
    if (equals < 0) {
        SetError(error, QStringLiteral("'%1': expected ITEM=VALUE").arg(text));
        return std::nullopt;
    }
    const std::optional<MemoryRange> range = ParseMemoryRange(text.left(equals), error);
    if (!range)
        return std::nullopt;
    const std::optional<std::int64_t> value
        = ParseValueNumber(*range->first.type, text.mid(equals + 1));
    const std::optional<std::uint32_t> fitted
        = value ? FitValue(*range->first.type, *value) : std::nullopt;
    if (!fitted) {
        SetError(error,
                 QStringLiteral("'%1': the value does not fit %2")
                     .arg(text,
                          range->first.type->kind == RegKind::Bit ? QStringLiteral("a bit (0 or 1)")
                              : range->first.type->kind == RegKind::Word
                              ? QStringLiteral("a 16-bit register")
                              : QStringLiteral("a 32-bit counter")));
        return std::nullopt;
    }
    return MemoryPreset { *range, *fitted };
}

bool ApplyPreset(DvpMemory &memory, const MemoryPreset &preset)
{
    const RegisterType &type = *preset.range.first.type;
    for (int i = 0; i < preset.range.count; ++i) {
        const int element = preset.range.first.element + i;
        bool stored = false;
        switch (type.kind) {
        case RegKind::Bit:
            stored = memory.SetBit(type, element, preset.value != 0);
            break;
        case RegKind::Word:
            stored = memory.SetWord(type, element, static_cast<std::uint16_t>(preset.value));
            break;
        case RegKind::Counter32:
            stored = memory.SetCounter32(element, preset.value);
            break;
        }
        if (!stored)
            return false;
    }
    return true;
}

QString ElementName(const RegisterType &type, int element)
{
    return QLatin1String(type.name) + QString::number(element, WrittenInOctal(type) ? 8 : 10);
}

QString ElementName(const DeviceElement &element)
{
    return element.type ? ElementName(*element.type, element.element) : QString();
}

const RegisterType *RegisterTypeAtStart(const QString &text)
{
    const RegisterType *best = nullptr;
    for (const RegisterType &type : kRegisterTypes) {
        const QLatin1String name(type.name);
        if (text.startsWith(name) && (!best || name.size() > int(qstrlen(best->name))))
            best = &type;
    }
    return best;
}

std::optional<std::int64_t> ParseValueNumber(const RegisterType &type, const QString &text)
{
    static const QRegularExpression decimal(QStringLiteral("^(-?)([0-9]+)$"));
    static const QRegularExpression hex(QStringLiteral("^0[xX]([0-9A-Fa-f]+)$"));
    const QString t = text.trimmed();
    bool ok = false;
    const QRegularExpressionMatch h = hex.match(t);
    if (h.hasMatch()) {
        const qint64 v = h.captured(1).toLongLong(&ok, 16);
        return ok ? v : std::numeric_limits<std::int64_t>::max();
    }
    const QRegularExpressionMatch d = decimal.match(t);
    const bool negative = d.hasMatch() && !d.captured(1).isEmpty();
    if (!d.hasMatch() || (negative && type.kind == RegKind::Bit))
        return std::nullopt;
    const qint64 v = t.toLongLong(&ok, 10);
    if (ok)
        return v;
    return negative ? std::numeric_limits<std::int64_t>::min()
                    : std::numeric_limits<std::int64_t>::max();
}

std::optional<std::uint32_t> FitValue(const RegisterType &type, std::int64_t value)
{
    switch (type.kind) {
    case RegKind::Bit:
        if (value == 0 || value == 1)
            return static_cast<std::uint32_t>(value);
        return std::nullopt;
    case RegKind::Word:
        if (value >= std::numeric_limits<std::int16_t>::min()
            && value <= std::numeric_limits<std::uint16_t>::max())
            return static_cast<std::uint16_t>(value);
        return std::nullopt;
    case RegKind::Counter32:
        if (value >= std::numeric_limits<std::int32_t>::min()
            && value <= std::numeric_limits<std::uint32_t>::max())
            return static_cast<std::uint32_t>(value);
        return std::nullopt;
    }
    return std::nullopt;
}
