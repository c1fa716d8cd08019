#include "host/poll/value_view.h"

#include <QJsonValue>
#include <cmath>
#include <cstring>

const char kUnreadText[] = "--";

namespace {

// The 32-bit value of the pair starting at element `i` in the view's word order.
std::uint32_t PairValue(const QVector<std::uint32_t> &values, int i, bool swapWords)
{
    const std::uint32_t first = values.value(i) & 0xFFFFu;
    const std::uint32_t second = values.value(i + 1) & 0xFFFFu;
    return swapWords ? (first << 16) | second : (second << 16) | first;
}

float FloatOf(std::uint32_t bits)
{
    float f = 0;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

ShownValue Unread(const QString &name)
{
    ShownValue v;
    v.name = name;
    v.text = v.plain = QLatin1String(kUnreadText);
    v.json = QJsonValue(QJsonValue::Null);
    return v;
}

ShownValue ShowPair(const Item &item, const QVector<std::uint32_t> &values, int i,
                    const ValueView &view)
{
    ShownValue v;
    v.name = item.ElementName(i);
    v.read = true;
    const std::uint32_t bits = PairValue(values, i, view.swapWords);
    if (view.pairs == PairView::Float) {
        const float f = FloatOf(bits);
        v.text = v.plain = QString::number(static_cast<double>(f), 'g', 9);
        v.json = std::isfinite(f) ? QJsonValue(static_cast<double>(f)) : QJsonValue();
        return v;
    }
    const qint64 number = view.pairs == PairView::Int32
        ? static_cast<qint64>(static_cast<std::int32_t>(bits))
        : static_cast<qint64>(bits);
    v.text = v.plain = view.hex ? HexText(bits, 8) : QString::number(number);
    v.json = static_cast<double>(number);
    return v;
}

ShownValue ShowElement(const Item &item, std::uint32_t value, int i, const ValueView &view)
{
    ShownValue v;
    v.name = item.ElementName(i);
    v.read = true;
    if (item.IsBit()) {
        v.text = v.plain = QString::number(value);
        v.json = static_cast<double>(value);
        return v;
    }
    if (item.IsCounter32()) {
        const qint64 number = view.isSigned ? static_cast<qint64>(static_cast<std::int32_t>(value))
                                            : static_cast<qint64>(value);
        v.text = v.plain = view.hex ? HexText(value, 8) : QString::number(number);
        v.json = static_cast<double>(number);
        return v;
    }
    const auto word = static_cast<std::uint16_t>(value);
    const auto s = static_cast<std::int16_t>(word);
    const qint64 number = view.isSigned ? s : word;
    v.json = static_cast<double>(number);
    if (view.hex) {
        v.text = v.plain = HexText(word, 4);
        return v;
    }
    v.plain = QString::number(number);
    v.text
        = !view.isSigned && word >= 0x8000 ? QStringLiteral("%1 (%2)").arg(word).arg(s) : v.plain;
    return v;
}

} // namespace

QString ValueView::Describe() const
{
    const char *name = pairs == PairView::Int32 ? "int32"
        : pairs == PairView::Uint32             ? "uint32"
        : pairs == PairView::Float              ? "float"
                                                : nullptr;
    if (!name)
        return QString();
    return QStringLiteral("D pairs as %1, %2 word first")
        .arg(QLatin1String(name), swapWords ? QStringLiteral("high") : QStringLiteral("low"));
}

bool ValueView::Pairs(const Item &item) const
{
    return pairs != PairView::None && item.type && item.type->kind == RegKind::Word
        && QLatin1String(item.type->name) == QLatin1String("D");
}

QList<ShownValue> ShowValues(const Item &item, const QVector<std::uint32_t> &values,
                             const ItemState &state, const ValueView &view)
{
    QList<ShownValue> shown;
    const int step = view.Pairs(item) ? 2 : 1;
    for (int i = 0; i + step <= values.size(); i += step) {
        const bool read = state.ElementRead(i) && (step == 1 || state.ElementRead(i + 1));
        if (!read)
            shown << Unread(item.ElementName(i));
        else if (step == 2)
            shown << ShowPair(item, values, i, view);
        else
            shown << ShowElement(item, values.at(i), i, view);
    }
    return shown;
}

ShownValue ShowTag(const Tag &tag, const QVector<std::uint32_t> &elements, bool read)
{
    if (!read)
        return Unread(tag.name);
    const TagValue value = DecodeTag(tag, elements);
    if (!value.valid)
        return Unread(tag.name);
    ShownValue v;
    v.name = tag.name;
    v.read = true;
    v.plain = TagValueText(tag, value.value);
    v.text = tag.unit.isEmpty() ? v.plain : v.plain + QLatin1Char(' ') + tag.unit;
    v.json = std::isfinite(value.value) ? QJsonValue(value.value) : QJsonValue();
    return v;
}

QStringList ShownNames(const Item &item, const ValueView &view)
{
    QStringList names;
    const int step = view.Pairs(item) ? 2 : 1;
    for (int i = 0; i + step <= item.count; i += step)
        names << item.ElementName(i);
    return names;
}

bool CheckPairs(const QList<Item> &items, const ValueView &view, QString *error)
{
    for (const Item &item : items) {
        if (view.Pairs(item) && item.count % 2 != 0) {
            *error = QStringLiteral("item %1: a pair view needs an even number of registers "
                                    "(e.g. %2:%3)")
                         .arg(item.text, item.ElementName(0))
                         .arg(item.count + 1);
            return false;
        }
    }
    return true;
}
