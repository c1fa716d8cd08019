#include "host/serve/live_state.h"
#include "host/poll/line_stats_json.h"
#include "host/poll/trace_text.h"

#include "host/decode/frame_decoder.h"
#include "host/driver/driver_api.h"

#include <QJsonDocument>
#include <chrono>
#include <iterator>

namespace {

const char *KindName(const Item &item)
{
    if (item.IsBit())
        return "bit";
    return item.IsCounter32() ? "counter32" : "word";
}

// The page's word for an element's state: its quality, and why when it was given up.
QString StateText(const ElementView &v)
{
    const bool givenUp = v.code >= 11;
    if (!v.read)
        return givenUp ? QStringLiteral("given up") : QStringLiteral("pending");
    if (v.quality == Quality::Good)
        return QStringLiteral("ok");
    return givenUp ? QStringLiteral("given up") : QStringLiteral("stale");
}

} // namespace

LiveState::LiveState(PollSession &session, const DriverApi &api, const QList<Item> &items,
                     bool signedWords)
    : m_session(session)
    , m_api(api)
    , m_signed(signedWords)
    , m_diagnosis(session.Settings().line.port, session.Settings().line.localEcho)
    , m_tags(session.Elements(), session.Settings().multiStation)
{
    SetItems(items);
}

void LiveState::SetItems(const QList<Item> &items)
{
    const ElementLayout layout = LayOutElements(items);
    QList<PageElement> elements;
    for (int i = 0; i < layout.elements.size(); ++i) {
        PageElement element;
        element.key = layout.keys.at(i);
        element.element = layout.elements.at(i);
        element.name = ElementName(*element.element.type, element.element.start);
        element.itemIndex = layout.itemIndex.at(i);
        element.offset = layout.offset.at(i);
        elements.append(element);
    }
    const QHash<QString, int> byKey = layout.byKey;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_items = items;
    m_elements = elements;
    m_byKey = byKey;
}

QList<PageElement> LiveState::CurrentRows(std::vector<ElementView> *views) const
{
    QList<PageElement> elements;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        elements = m_elements;
    }
    // By name in the table's layout of now: right after a reload an element the poll list
    // does not hold yet shows no value rather than another's.
    const std::shared_ptr<const ElementLayout> layout = m_session.Elements().Layout();
    std::vector<int> indices;
    indices.reserve(static_cast<std::size_t>(elements.size()));
    for (const PageElement &e : qAsConst(elements))
        indices.push_back(layout->IndexOf(e.key));
    *views = m_session.Elements().Views(indices, m_session.Now());
    return elements;
}

void LiveState::OnSnapshot(const Snapshot &snapshot)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_snapshot = snapshot;
    m_haveSnapshot = true;
}

void LiveState::OnTransaction(const Transaction &transaction)
{
    m_diagnosis.OnTransaction(transaction);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_trace.push_back(transaction);
    while (m_trace.size() > static_cast<std::size_t>(kTraceDepth))
        m_trace.pop_front();
}

bool LiveState::FindElement(const QString &key, PageElement *element) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_byKey.constFind(key);
    if (it == m_byKey.constEnd())
        return false;
    *element = m_elements.at(it.value());
    return true;
}

void LiveState::ReleaseWaiters()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_released = true;
}

bool LiveState::Released() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_released;
}

QByteArray LiveState::Dump(const QJsonObject &object) const
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QJsonValue LiveState::ElementValue(const PageElement &element, std::uint32_t value) const
{
    if (m_signed && element.element.type->kind == RegKind::Word && value >= 0x8000)
        return static_cast<qint64>(value) - 0x10000;
    if (m_signed && element.element.IsCounter32())
        return static_cast<qint64>(static_cast<std::int32_t>(value));
    return static_cast<qint64>(value);
}

QByteArray LiveState::ConfigJson(bool readOnly, bool tokenRequired) const
{
    QList<PageElement> elements;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        elements = m_elements;
    }
    QJsonArray items;
    for (const PageElement &e : qAsConst(elements)) {
        QJsonObject o;
        o.insert(QStringLiteral("key"), e.key);
        o.insert(QStringLiteral("name"), e.name);
        o.insert(QStringLiteral("station"), e.element.station);
        o.insert(QStringLiteral("kind"), QLatin1String(KindName(e.element)));
        o.insert(QStringLiteral("writable"), e.element.type->writeFunction != 0 && !readOnly);
        items.append(o);
    }
    const PollSettings &settings = m_session.Settings();
    QJsonObject root;
    root.insert(QStringLiteral("settings"), settings.Describe());
    root.insert(QStringLiteral("multiStation"), settings.multiStation);
    root.insert(QStringLiteral("readOnly"), readOnly);
    root.insert(QStringLiteral("tokenRequired"), tokenRequired);
    root.insert(QStringLiteral("items"), items);
    root.insert(QStringLiteral("tags"), m_tags.ConfigArray(readOnly));
    return Dump(root);
}

QByteArray LiveState::ValuesJson() const
{
    std::vector<ElementView> views;
    const QList<PageElement> elements = CurrentRows(&views);
    QJsonObject values;
    for (int i = 0; i < elements.size(); ++i) {
        // A value never read is null, not the 0 the mirror holds before the first answer; a
        // value is the PLC's as its last answer carried it, never a write's on its way.
        const ElementView &v = views[static_cast<std::size_t>(i)];
        values.insert(elements.at(i).key,
                      v.read ? ElementValue(elements.at(i), v.value)
                             : QJsonValue(QJsonValue::Null));
    }
    // The tags' objects under their names, which no element has.
    const QJsonObject tags = m_tags.Values(m_session.Now());
    for (auto it = tags.constBegin(); it != tags.constEnd(); ++it)
        values.insert(it.key(), it.value());
    return Dump(values);
}

QJsonObject LiveState::StatsObject(const LineStats &stats) const
{
    QJsonObject o = LineStatsJson(stats);
    o.insert(QStringLiteral("plc"), PlcObject());
    o.insert(QStringLiteral("stations"),
             StationsJson(m_session.Stations().Statuses(), m_session.Now()));
    if (m_gatewayStats)
        o.insert(QStringLiteral("gateway"), m_gatewayStats());
    if (m_mqttStats)
        o.insert(QStringLiteral("mqtt"), m_mqttStats());
    if (m_opcuaStats)
        o.insert(QStringLiteral("opcua"), m_opcuaStats());
    if (m_recentWrites)
        o.insert(QStringLiteral("recent_writes"), m_recentWrites());
    return o;
}

QByteArray LiveState::StatsJson() const
{
    return Dump(StatsObject(m_session.Stats()));
}

// One exchange in the layout of `dvp poll --trace`: the request, an echo if any, the answer
// with its round trip and DataCom's result in words.
QString LiveState::TraceLine(const Transaction &t) const
{
    const QStringList lines = TraceLines(t);
    return lines.join(QLatin1Char('\n'));
}

QJsonArray LiveState::TraceArray() const
{
    std::deque<Transaction> trace;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        trace = m_trace;
    }
    QJsonArray lines;
    for (const Transaction &t : trace)
        lines.append(TraceLine(t));
    return lines;
}

QByteArray LiveState::TraceJson() const
{
    QJsonObject root;
    root.insert(QStringLiteral("transactions"), TraceArray());
    return Dump(root);
}

QJsonArray LiveState::ItemsArray(const QList<PageElement> &elements,
                                 const std::vector<ElementView> &views) const
{
    QJsonArray rows;
    for (int i = 0; i < elements.size(); ++i) {
        const PageElement &e = elements.at(i);
        const ElementView &v = views[static_cast<std::size_t>(i)];
        QJsonObject row;
        row.insert(QStringLiteral("key"), e.key);
        row.insert(QStringLiteral("station"), e.element.station);
        if (v.index >= 0) {
            if (v.read)
                row.insert(QStringLiteral("value"), static_cast<qint64>(v.value));
            row.insert(QStringLiteral("state"), StateText(v));
            row.insert(QStringLiteral("quality"), QLatin1String(QualityName(v.quality)));
            row.insert(QStringLiteral("code"), v.code);
            row.insert(QStringLiteral("age_ms"),
                       v.read ? QJsonValue(v.ageUs / 1000) : QJsonValue());
            if (v.writeOpen)
                row.insert(QStringLiteral("write"),
                           v.writeGivenUp ? QStringLiteral("given up") : QStringLiteral("open"));
        }
        rows.append(row);
    }
    return rows;
}

QJsonObject LiveState::PlcObject() const
{
    Micros since = 0;
    const Micros now = m_session.Now();
    const PlcState plc = m_session.Elements().Plc(now, &since);
    QJsonObject o;
    o.insert(QStringLiteral("state"), QLatin1String(PlcStateName(plc)));
    o.insert(QStringLiteral("since_ms"), (now - since) / 1000);
    o.insert(QStringLiteral("stale_age_ms"), m_session.Elements().StaleAgeUs() / 1000);
    o.insert(QStringLiteral("untrusted"), m_session.Stats().untrusted);
    return o;
}

QByteArray LiveState::UpdateJson() const
{
    Snapshot snapshot;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        snapshot.scan = m_snapshot.scan;
        snapshot.lineLost = m_snapshot.lineLost;
    }
    std::vector<ElementView> views;
    const QList<PageElement> elements = CurrentRows(&views);
    QJsonObject root;
    root.insert(QStringLiteral("scan"), snapshot.scan);
    root.insert(QStringLiteral("time"),
                QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    root.insert(QStringLiteral("lineLost"), snapshot.lineLost);
    root.insert(QStringLiteral("plc"), PlcObject());
    root.insert(QStringLiteral("items"), ItemsArray(elements, views));
    root.insert(QStringLiteral("tags"), m_tags.Rows(m_session.Now()));
    root.insert(QStringLiteral("stats"), StatsObject(m_session.Stats()));
    root.insert(QStringLiteral("trace"), TraceArray());
    root.insert(QStringLiteral("findings"), QJsonArray::fromStringList(m_diagnosis.Findings()));
    return Dump(root);
}
