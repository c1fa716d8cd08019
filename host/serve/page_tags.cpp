#include "host/serve/page_tags.h"

#include "host/tags/tag_json.h"

#include <QDateTime>

namespace {

// The page's words for a reading's state, as its element rows have them.
QString StateText(const TagReading &r)
{
    if (r.quality == Quality::Bad)
        return QStringLiteral("pending");
    return r.quality == Quality::Good ? QStringLiteral("ok") : QStringLiteral("stale");
}

QString TsText(const TagReading &r)
{
    return r.readMsUtc > 0
        ? QDateTime::fromMSecsSinceEpoch(r.readMsUtc, Qt::UTC).toString(Qt::ISODateWithMs)
        : QString();
}

} // namespace

PageTags::PageTags(const ElementTable &table, bool multiStation)
    : m_table(table)
    , m_multiStation(multiStation)
{
}

void PageTags::SetTags(const QList<Tag> &tags)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tags = tags;
    m_map = TagMap();
}

bool PageTags::Find(const QString &name, Tag *tag) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Tag &t : m_tags) {
        if (t.name == name) {
            *tag = t;
            return true;
        }
    }
    return false;
}

bool PageTags::Empty() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tags.isEmpty();
}

const TagMap &PageTags::Map() const
{
    const std::shared_ptr<const ElementLayout> layout = m_table.Layout();
    if (m_map.Generation() != layout->generation)
        m_map = TagMap(*layout, m_tags, m_multiStation);
    return m_map;
}

QJsonArray PageTags::ConfigArray(bool readOnly) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QJsonArray out;
    for (const Tag &tag : m_tags) {
        QJsonObject o = TagConfigJson(tag);
        o.insert(QStringLiteral("writable"), tag.writable && !readOnly);
        out.append(o);
    }
    return out;
}

QJsonArray PageTags::Rows(Micros now) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const TagMap &map = Map();
    QJsonArray out;
    for (int t = 0; t < m_tags.size(); ++t) {
        const Tag &tag = m_tags.at(t);
        const TagReading r = ReadTag(m_table, map, t, tag, now);
        QJsonObject o;
        o.insert(QStringLiteral("name"), tag.name);
        o.insert(QStringLiteral("value"), TagValueJson(tag, r.value));
        o.insert(QStringLiteral("raw"), TagRawJson(tag, r.value));
        if (r.value.valid)
            o.insert(QStringLiteral("text"), TagValueText(tag, r.value.value));
        o.insert(QStringLiteral("quality"), QLatin1String(QualityName(r.quality)));
        o.insert(QStringLiteral("state"), StateText(r));
        o.insert(QStringLiteral("age_ms"),
                 r.ageUs >= 0 ? QJsonValue(r.ageUs / 1000) : QJsonValue());
        o.insert(QStringLiteral("ts"), TsText(r));
        if (r.writeOpen)
            o.insert(QStringLiteral("write"), QStringLiteral("open"));
        out.append(o);
    }
    return out;
}

QJsonObject PageTags::Values(Micros now) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const TagMap &map = Map();
    QJsonObject out;
    for (int t = 0; t < m_tags.size(); ++t) {
        const Tag &tag = m_tags.at(t);
        const TagReading r = ReadTag(m_table, map, t, tag, now);
        QJsonObject o
            = TagSampleJson(tag, r.value, QLatin1String(QualityName(r.quality)), TsText(r));
        o.insert(QStringLiteral("name"), tag.name);
        o.insert(QStringLiteral("address"), tag.address);
        o.insert(QStringLiteral("type"), QLatin1String(TagTypeName(tag.type)));
        if (!o.contains(QStringLiteral("unit")))
            o.insert(QStringLiteral("unit"), QString());
        out.insert(tag.name, o);
    }
    return out;
}
