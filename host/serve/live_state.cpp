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

bool SameItem(const Item &a, const Item &b)
{
    return a.type == b.type && a.station == b.station && a.start == b.start && a.count == b.count;
}

} // namespace

LiveState::LiveState(PollSession &session, const DriverApi &api, const QList<Item> &items,
                     bool signedWords)
    : m_session(session)
    , m_api(api)
    , m_signed(signedWords)
    , m_diagnosis(session.Settings().line.port, session.Settings().line.localEcho)
{
    SetItems(items);
}

void LiveState::SetItems(const QList<Item> &items)
{
    QList<PageElement> elements;
    QHash<QString, int> byKey;
    for (int i = 0; i < items.size(); ++i) {
        const Item &item = items.at(i);
        for (int e = 0; e < item.count; ++e) {
            PageElement element;
            element.key = item.ElementName(e);
            element.name = ElementName(*item.type, item.start + e);
            element.itemIndex = i;
            element.offset = e;
            element.element = item;
            element.element.start = item.start + e;
            element.element.count = 1;
            element.element.text = element.key;
            // An element named twice (D100 and D100:4) keeps its first row.
            if (byKey.contains(element.key))
                continue;
            byKey.insert(element.key, elements.size());
            elements.append(element);
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_items = items;
    m_elements = elements;
    m_byKey = byKey;
}

QList<PageElement> LiveState::CurrentRows(Snapshot *snapshot) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    *snapshot = m_snapshot;
    // Right after a reload the snapshot may still hold the former poll list: an item at a
    // position that is not the page's own there shows no value rather than another's.
    for (int i = 0; i < snapshot->items.size(); ++i) {
        if (i >= m_items.size() || !SameItem(snapshot->items.at(i).item, m_items.at(i))) {
            snapshot->items.resize(i);
            break;
        }
    }
    return m_elements;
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

void LiveState::OnRequestSettled(const HostRequest &request)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        RequestOutcome &o = m_outcomes[request.id];
        o.status = request.status;
        o.result = request.result;
        o.code = request.code;
        o.text = RequestOutcomeText(request);
        DropUnfetchedOutcomes(request.id);
    }
    m_outcomeChanged.notify_all();
}

void LiveState::DropUnfetchedOutcomes(int newestId)
{
    // Caller holds m_mutex. Every front end's requests settle here, and only the page's are
    // fetched: the others' (and a waiter's that gave up) are dropped once far behind, ids
    // growing by one per request of the session.
    if (m_outcomes.size() <= 2 * kOutcomesKept)
        return;
    for (auto it = m_outcomes.begin(); it != m_outcomes.end();)
        it = it.key() < newestId - kOutcomesKept ? m_outcomes.erase(it) : std::next(it);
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

RequestOutcome LiveState::WaitForRequest(int id, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_outcomeChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_released || m_outcomes.value(id).status != 0; });
    const RequestOutcome outcome = m_outcomes.value(id);
    if (outcome.status != 0)
        m_outcomes.remove(id);
    return outcome;
}

void LiveState::ReleaseWaiters()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
    }
    m_outcomeChanged.notify_all();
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
    return Dump(root);
}

QByteArray LiveState::ValuesJson() const
{
    Snapshot snapshot;
    const QList<PageElement> elements = CurrentRows(&snapshot);
    QJsonObject values;
    for (const PageElement &e : elements) {
        // An item not read yet (none before the first snapshot, a new one after a reload) is
        // null as a value never read is.
        if (e.itemIndex >= snapshot.items.size()) {
            values.insert(e.key, QJsonValue(QJsonValue::Null));
            continue;
        }
        const ItemSnapshot &item = snapshot.items.at(e.itemIndex);
        // A value never read is null, not the 0 the mirror holds before the first answer.
        if (e.offset < item.values.size())
            values.insert(e.key,
                          item.state.ElementRead(e.offset)
                              ? ElementValue(e, item.values.at(e.offset))
                              : QJsonValue(QJsonValue::Null));
    }
    return Dump(values);
}

QJsonObject LiveState::StatsObject(const LineStats &stats) const
{
    QJsonObject o = LineStatsJson(stats);
    if (m_gatewayStats)
        o.insert(QStringLiteral("gateway"), m_gatewayStats());
    if (m_mqttStats)
        o.insert(QStringLiteral("mqtt"), m_mqttStats());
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

QJsonArray LiveState::ItemsArray(const Snapshot &snapshot, const QList<PageElement> &elements) const
{
    const Micros now = m_session.Now();
    QJsonArray rows;
    for (const PageElement &e : elements) {
        QJsonObject row;
        row.insert(QStringLiteral("key"), e.key);
        row.insert(QStringLiteral("station"), e.element.station);
        if (e.itemIndex < snapshot.items.size()) {
            const ItemSnapshot &item = snapshot.items.at(e.itemIndex);
            const bool read = e.offset < item.values.size() && item.state.ElementRead(e.offset);
            if (read)
                row.insert(QStringLiteral("value"), static_cast<qint64>(item.values.at(e.offset)));
            row.insert(QStringLiteral("state"), ItemStatusText(item.state.status));
            row.insert(QStringLiteral("code"), item.state.code);
            // The element's own age: another part of its item may have been read since.
            row.insert(QStringLiteral("age_ms"),
                       read ? QJsonValue((now - item.state.ElementReadUs(e.offset)) / 1000)
                            : QJsonValue());
        }
        rows.append(row);
    }
    return rows;
}

QByteArray LiveState::UpdateJson() const
{
    Snapshot snapshot;
    const QList<PageElement> elements = CurrentRows(&snapshot);
    QJsonObject root;
    root.insert(QStringLiteral("scan"), snapshot.scan);
    root.insert(QStringLiteral("time"),
                QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    root.insert(QStringLiteral("lineLost"), snapshot.lineLost);
    root.insert(QStringLiteral("items"), ItemsArray(snapshot, elements));
    root.insert(QStringLiteral("stats"), StatsObject(m_session.Stats()));
    root.insert(QStringLiteral("trace"), TraceArray());
    root.insert(QStringLiteral("findings"), QJsonArray::fromStringList(m_diagnosis.Findings()));
    return Dump(root);
}

std::uint32_t LiveState::ReadMirror(const PageElement &element) const
{
    const Item &item = element.element;
    QByteArray bytes;
    m_api.GetRegisterData(QLatin1String(item.type->name), item.start, item.station, bytes,
                          item.HostCount());
    const QVector<std::uint32_t> values
        = ElementValues(item, bytes, m_session.Settings().multiStation);
    return values.isEmpty() ? 0 : values.first();
}
