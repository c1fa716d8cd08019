#include "host/tags/tag_config.h"

#include "host/driver/driver_api.h"
#include "host/tags/tag_index.h"

#include <QMap>
#include <QSet>
#include <algorithm>
#include <cmath>
#include <functional>
#include <tuple>
#include <vector>

namespace {

// The shortest exact text of a number in a message: 250, 0.0625, -40.
QString Num(double v)
{
    return QString::number(v, 'g', 15);
}

class Resolver
{
public:
    Resolver(const DriverApi &api, const TagContext &context, QString *error)
        : m_api(api)
        , m_context(context)
        , m_error(error)
    {
    }

    bool Resolve(const TagSpec &spec, Tag *tag)
    {
        m_spec = &spec;
        Tag t;
        t.line = spec.at.line;
        t.column = spec.at.column;
        if (!spec.Has("name"))
            return Fail(nullptr, QStringLiteral("a [[tag]] table needs a name"));
        if (!IsTagName(spec.name))
            return Fail("name",
                        QStringLiteral("'%1' is not a tag name: 1 to 64 of A-Z a-z 0-9 _ - (it "
                                       "is an MQTT topic segment)")
                            .arg(spec.name));
        t.name = spec.name;
        t.address = spec.address.trimmed();
        return Address(&t) && WordOrderOf(&t) && Scale(&t) && Limits(&t) && Deadband(&t)
            && Interval(&t) && Writable(&t) && Texts(&t) && Done(t, tag);
    }

private:
    bool Done(const Tag &t, Tag *tag)
    {
        *tag = t;
        return true;
    }

    bool Fail(const char *key, const QString &why)
    {
        const TagPlace at = key ? m_spec->places.value(QLatin1String(key), m_spec->at) : m_spec->at;
        const QString who = m_spec->Has("name") && IsTagName(m_spec->name)
            ? QStringLiteral("tag %1").arg(m_spec->name)
            : QStringLiteral("[[tag]]");
        *m_error = QStringLiteral("%1:%2:%3: %4: %5")
                       .arg(m_spec->path)
                       .arg(at.line)
                       .arg(at.column)
                       .arg(who, why);
        return false;
    }

    // The address, its bit and the type, as one: the type decides how many registers it takes.
    bool Address(Tag *t)
    {
        if (!m_spec->Has("address"))
            return Fail(nullptr, QStringLiteral("a [[tag]] table needs an address"));
        QString base = t->address;
        const int dot = base.lastIndexOf(QLatin1Char('.'));
        if (dot >= 0) {
            const QString bitText = base.mid(dot + 1);
            bool ok = false;
            const int bit = bitText.toInt(&ok, 10);
            if (!ok || bitText.isEmpty() || bitText.size() > 2 || !bitText.at(0).isDigit()
                || bit > 15)
                return Fail("address",
                            QStringLiteral("'%1': the bit after '.' is 0..15").arg(t->address));
            base = base.left(dot);
            if (base.contains(QLatin1Char(':')))
                return Fail(
                    "address",
                    QStringLiteral("'%1': a bit of a register takes no count").arg(t->address));
            t->bit = bit;
        }
        std::optional<TagType> type;
        if (m_spec->Has("type")) {
            type = ParseTagType(m_spec->type);
            if (!type)
                return Fail("type",
                            QStringLiteral("unknown type '%1' (%2; a bit of a register is "
                                           "address \"D100.3\")")
                                .arg(m_spec->type, TagTypeNames()));
        }
        QString error;
        if (!ParseItem(m_api, base, m_context.items, &t->item, &error))
            return Fail("address", error);
        if (!type) {
            if (t->bit >= 0 || t->item.IsBit())
                type = TagType::Bool;
            else if (t->item.IsCounter32())
                type = m_context.isSigned ? TagType::Int32 : TagType::Uint32;
            else
                type = m_context.isSigned ? TagType::Int16 : TagType::Uint16;
        }
        t->type = *type;
        // A pair on registers takes the next register too unless a count says otherwise.
        if (t->Is32Bit() && t->bit < 0 && t->item.type->kind == RegKind::Word
            && !base.contains(QLatin1Char(':'))) {
            if (!ParseItem(m_api, base + QStringLiteral(":2"), m_context.items, &t->item, &error))
                return Fail("address",
                            QStringLiteral("%1 takes two registers: %2")
                                .arg(QLatin1String(TagTypeName(t->type)), error));
        }
        const QString refusal = TypeRefusal(*t);
        if (!refusal.isEmpty())
            return Fail(m_spec->Has("type") ? "type" : "address", refusal);
        const QString broadcast = BroadcastReadRefusal(t->item);
        if (!broadcast.isEmpty())
            return Fail("address", broadcast);
        return true;
    }

    bool WordOrderOf(Tag *t)
    {
        if (!m_spec->Has("word-order"))
            return true;
        if (!t->Is32Bit() || t->item.IsCounter32())
            return Fail("word-order",
                        QStringLiteral("word-order is for a 32-bit value in two registers, not "
                                       "for %1 at %2")
                            .arg(QLatin1String(TagTypeName(t->type)), t->address));
        if (m_spec->wordOrder == QLatin1String("low-first"))
            t->wordOrder = WordOrder::LowFirst;
        else if (m_spec->wordOrder == QLatin1String("high-first"))
            t->wordOrder = WordOrder::HighFirst;
        else
            return Fail("word-order",
                        QStringLiteral("unknown word-order '%1' (low-first, high-first)")
                            .arg(m_spec->wordOrder));
        return true;
    }

    bool Scale(Tag *t)
    {
        if (!m_spec->Has("scale"))
            return true;
        if (t->type == TagType::Bool)
            return Fail("scale", QStringLiteral("a bool has no scale"));
        if (m_spec->scaleByPoints) {
            const double *r = m_spec->raw;
            const double *v = m_spec->value;
            if (r[0] == r[1])
                return Fail("scale.raw",
                            QStringLiteral("scale.raw [%1, %2]: the two raw ends must differ")
                                .arg(Num(r[0]), Num(r[1])));
            if (v[0] == v[1])
                return Fail("scale.value",
                            QStringLiteral("scale.value [%1, %2]: the two value ends must differ "
                                           "(else every raw value shows the same)")
                                .arg(Num(v[0]), Num(v[1])));
            t->scale = *TagScale::FromPoints(r[0], r[1], v[0], v[1]);
        } else {
            if (m_spec->gain == 0)
                return Fail("scale.gain",
                            QStringLiteral("scale.gain 0: every raw value would show the same"));
            t->scale.gain = m_spec->gain;
            t->scale.offset = m_spec->offset;
        }
        if (!std::isfinite(t->scale.gain) || !std::isfinite(t->scale.offset))
            return Fail("scale", QStringLiteral("the scale is beyond the numbers a value can be"));
        return true;
    }

    bool Limits(Tag *t)
    {
        if (t->type == TagType::Bool) {
            for (const char *key : { "min", "max" }) {
                if (m_spec->Has(key))
                    return Fail(key, QStringLiteral("a bool has no %1").arg(QLatin1String(key)));
            }
            t->min = 0;
            t->max = 1;
            return true;
        }
        double lo = 0;
        double hi = 0;
        ScaledRange(*t, &lo, &hi);
        const QString holds = t->scale.IsIdentity()
            ? QStringLiteral("what %1 holds").arg(QLatin1String(TagTypeName(t->type)))
            : QStringLiteral("what %1 holds through the scale")
                  .arg(QLatin1String(TagTypeName(t->type)));
        t->min = m_spec->min.value_or(lo);
        t->max = m_spec->max.value_or(hi);
        if (t->min < lo - Slack(lo))
            return Fail("min",
                        QStringLiteral("min %1 is below %2 (%3..%4)")
                            .arg(Num(t->min), holds, Num(lo), Num(hi)));
        if (t->max > hi + Slack(hi))
            return Fail("max",
                        QStringLiteral("max %1 is above %2 (%3..%4)")
                            .arg(Num(t->max), holds, Num(lo), Num(hi)));
        if (t->min > t->max)
            return Fail(m_spec->Has("min") ? "min" : "max",
                        QStringLiteral("min %1 is above max %2").arg(Num(t->min), Num(t->max)));
        return true;
    }

    bool Deadband(Tag *t)
    {
        if (!m_spec->deadband)
            return true;
        if (t->type == TagType::Bool)
            return Fail("deadband", QStringLiteral("a bool has no deadband: every change counts"));
        if (*m_spec->deadband < 0)
            return Fail("deadband",
                        QStringLiteral("deadband %1 is below 0").arg(Num(*m_spec->deadband)));
        t->deadband = *m_spec->deadband;
        return true;
    }

    bool Interval(Tag *t)
    {
        if (!m_spec->intervalMs)
            return true;
        const qint64 ms = *m_spec->intervalMs;
        const int floor = std::max(kMinIntervalMs, m_context.scanDelayMs + 1);
        if (ms < floor)
            return Fail("interval-ms",
                        QStringLiteral("interval-ms %1 is below the scan: a tag is read at most "
                                       "every scan, so an interval is at least %2 ms (100, and "
                                       "above poll.scan-delay %3 ms); leave it out to read the "
                                       "tag every scan")
                            .arg(ms)
                            .arg(floor)
                            .arg(m_context.scanDelayMs));
        if (ms > kMaxIntervalMs)
            return Fail(
                "interval-ms",
                QStringLiteral("interval-ms %1 is above a day (%2)").arg(ms).arg(kMaxIntervalMs));
        t->intervalMs = static_cast<int>(ms);
        return true;
    }

    bool Writable(Tag *t)
    {
        t->writable = m_spec->writable;
        if (!t->writable)
            return true;
        if (t->item.type->writeFunction == 0)
            return Fail("writable",
                        QStringLiteral("%1 is an input: the PLC takes no write of it")
                            .arg(t->item.ElementName(0)));
        if (t->Is32Bit() && !t->item.IsCounter32() && m_context.blockSize < 2)
            return Fail("writable",
                        QStringLiteral("driver.block-size %1 would cut a write of its two "
                                       "registers into two requests: a writable %2 needs a "
                                       "block size of 2 or more")
                            .arg(m_context.blockSize)
                            .arg(QLatin1String(TagTypeName(t->type))));
        return true;
    }

    bool Texts(Tag *t)
    {
        t->unit = m_spec->unit;
        t->description = m_spec->description;
        t->group = m_spec->group;
        return true;
    }

    static constexpr int kMinIntervalMs = 100;
    static constexpr qint64 kMaxIntervalMs = 86400000;

    const DriverApi &m_api;
    const TagContext &m_context;
    QString *m_error;
    const TagSpec *m_spec = nullptr;
};

// One register (or bit) of the PLC: station, register type, mirror slot.
quint64 SlotKey(int station, const RegisterType &type, int slot)
{
    return (static_cast<quint64>(station) << 32)
        | (static_cast<quint64>(RegisterTypeIndex(type)) << 16) | static_cast<quint64>(slot);
}

// The mirror slots of an item: bits, registers, the two halves of each 32-bit counter.
void ForEachSlot(const Item &item, const std::function<void(int)> &each)
{
    const int units = item.IsCounter32() ? 2 * item.count : item.count;
    for (int i = 0; i < units; ++i) {
        const int slot = AreaSlot(*item.type, item.start, i);
        if (slot >= 0)
            each(slot);
    }
}

// The element a slot belongs to, as the PLC names it.
int ElementOfSlot(const RegisterType &type, int slot)
{
    return type.kind == RegKind::Counter32 ? type.firstElement + slot / 2 : slot;
}

QString ElementRangeText(const Item &item, int firstSlot, int lastSlot)
{
    Item one = item;
    const int first = ElementOfSlot(*item.type, firstSlot);
    const int last = ElementOfSlot(*item.type, lastSlot);
    one.start = first;
    const QString a = one.ElementName(0);
    if (first == last)
        return a;
    one.start = last;
    return a + QStringLiteral("..") + one.ElementName(0);
}

} // namespace

QString TagSpec::Canonical() const
{
    QStringList parts { name, address, type, wordOrder, unit, description, group };
    parts << (writable ? QStringLiteral("w") : QStringLiteral("r"));
    if (Has("scale"))
        parts << (scaleByPoints ? QStringLiteral("p%1,%2,%3,%4")
                                      .arg(Num(raw[0]), Num(raw[1]), Num(value[0]), Num(value[1]))
                                : QStringLiteral("g%1,%2").arg(Num(gain), Num(offset)));
    parts << (min ? Num(*min) : QString()) << (max ? Num(*max) : QString())
          << (deadband ? Num(*deadband) : QString())
          << (intervalMs ? QString::number(*intervalMs) : QString());
    for (const char *key : { "type", "word-order", "unit", "description", "group" })
        parts << (Has(key) ? QStringLiteral("1") : QStringLiteral("0"));
    return parts.join(QChar(0x1f));
}

bool ResolveTags(const DriverApi &api, const QList<TagSpec> &specs, const TagContext &context,
                 QList<Tag> *tags, QString *error)
{
    Resolver resolver(api, context, error);
    QList<Tag> out;
    out.reserve(specs.size());
    for (const TagSpec &spec : specs) {
        Tag tag;
        if (!resolver.Resolve(spec, &tag))
            return false;
        out.append(tag);
    }
    *tags = out;
    return true;
}

QList<Tag> TagsOfItems(const QList<Item> &items, bool isSigned)
{
    QList<Tag> out;
    for (const Item &item : items) {
        for (int i = 0; i < item.count; ++i)
            out.append(TagOfElement(item, i, isSigned));
    }
    return out;
}

bool CheckTagNames(const QList<Tag> &tags, const QList<Item> &items, const QString &path,
                   const QString &itemsPlace, QString *error)
{
    QSet<QString> elements;
    for (const Item &item : items) {
        for (int i = 0; i < item.count; ++i)
            elements.insert(item.ElementName(i));
    }
    QHash<QString, int> seen;
    seen.reserve(tags.size());
    for (int i = 0; i < tags.size(); ++i) {
        const Tag &tag = tags.at(i);
        const QString place = QStringLiteral("%1:%2:%3").arg(path).arg(tag.line).arg(tag.column);
        if (elements.contains(tag.name)) {
            *error = QStringLiteral("%1: tag %2: the name is already that of an element of the "
                                    "items (%3)")
                         .arg(place, tag.name, itemsPlace);
            return false;
        }
        const auto found = seen.constFind(tag.name);
        if (found != seen.constEnd()) {
            const Tag &other = tags.at(found.value());
            *error = QStringLiteral("%1: tag %2: the name is already that of the tag at %3:%4:%5")
                         .arg(place, tag.name, path)
                         .arg(other.line)
                         .arg(other.column);
            return false;
        }
        seen.insert(tag.name, i);
    }
    return true;
}

QStringList SharedRegisters(const QList<Tag> &tags, const QList<Item> &items, int limit)
{
    // The units that may share: each tag, and each entry of the items list as a whole.
    struct Unit
    {
        QString name;
        Item item;
    };
    std::vector<Unit> units;
    for (const Tag &tag : tags) {
        if (!tag.fromItems)
            units.push_back({ QStringLiteral("%1 (%2)").arg(tag.name, tag.address), tag.item });
    }
    for (const Item &item : items)
        units.push_back({ QStringLiteral("items %1").arg(item.text), item });

    QHash<quint64, std::vector<int>> owners;
    // For each pair of units, the first and last slot they share.
    QMap<QPair<int, int>, QPair<int, int>> shared;
    for (int u = 0; u < static_cast<int>(units.size()); ++u) {
        const Item &item = units[static_cast<size_t>(u)].item;
        ForEachSlot(item, [&](int slot) {
            std::vector<int> &list = owners[SlotKey(item.station, *item.type, slot)];
            for (const int other : list) {
                const QPair<int, int> pair(other, u);
                auto it = shared.find(pair);
                if (it == shared.end())
                    shared.insert(pair, qMakePair(slot, slot));
                else
                    it.value().second = slot;
            }
            list.push_back(u);
        });
    }
    QStringList lines;
    for (auto it = shared.constBegin(); it != shared.constEnd(); ++it) {
        if (lines.size() == limit) {
            lines << QStringLiteral("... and %1 more pairs").arg(shared.size() - limit);
            break;
        }
        const Unit &a = units[static_cast<size_t>(it.key().first)];
        const Unit &b = units[static_cast<size_t>(it.key().second)];
        lines << QStringLiteral("%1 and %2 share %3")
                     .arg(a.name, b.name,
                          ElementRangeText(a.item, it.value().first, it.value().second));
    }
    return lines;
}

QList<Item> PollItemsForTags(const QList<Tag> &tags, const QList<Item> &items)
{
    QSet<quint64> covered;
    for (const Item &item : items) {
        for (int i = 0; i < item.count; ++i)
            covered.insert(ElementKey(item.station, *item.type, item.start + i));
    }
    std::vector<ElementRef> wanted;
    for (const Tag &tag : tags) {
        if (tag.fromItems)
            continue;
        const Item &item = tag.item;
        for (int i = 0; i < item.count; ++i) {
            if (!covered.contains(ElementKey(item.station, *item.type, item.start + i)))
                wanted.push_back({ item.station, item.type, item.start + i, item.stationWritten });
        }
    }
    return ElementRuns(std::move(wanted));
}

QString DescribeTag(const Tag &tag)
{
    QStringList parts;
    QString head = QStringLiteral("%1 = %2 %3")
                       .arg(tag.name, tag.address, QLatin1String(TagTypeName(tag.type)));
    if (tag.Is32Bit() && !tag.item.IsCounter32())
        head += QLatin1Char(' ') + QLatin1String(WordOrderName(tag.wordOrder));
    parts << head;
    if (!tag.scale.IsIdentity())
        parts << QStringLiteral("value = raw * %1 + %2")
                     .arg(Num(tag.scale.gain), Num(tag.scale.offset));
    if (!tag.unit.isEmpty())
        parts << QStringLiteral("unit %1").arg(tag.unit);
    if (!tag.group.isEmpty())
        parts << QStringLiteral("group %1").arg(tag.group);
    double lo = 0;
    double hi = 0;
    ScaledRange(tag, &lo, &hi);
    // The type's own range goes without saying.
    if (tag.type != TagType::Bool && (tag.min != lo || tag.max != hi))
        parts << QStringLiteral("limits %1..%2")
                     .arg(TagValueText(tag, tag.min), TagValueText(tag, tag.max));
    parts << (tag.writable ? QStringLiteral("writable") : QStringLiteral("read-only"));
    if (tag.deadband > 0)
        parts << QStringLiteral("deadband %1").arg(Num(tag.deadband));
    if (tag.intervalMs > 0)
        parts << QStringLiteral("every %1 ms").arg(tag.intervalMs);
    return parts.join(QStringLiteral(", "));
}
