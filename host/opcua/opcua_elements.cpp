#include "host/opcua/opcua_elements.h"

#include "host/items/items.h"

#include <cmath>
#include <set>

namespace {
constexpr int kLineDiagnostics = 11; // the line's own variables, before the stations'
} // namespace

ElementTagSource::ElementTagSource(PollSession &session, const PollSettings &settings,
                                   const OpcuaConfig &config, bool isSigned)
    : m_session(session)
    , m_isSigned(isSigned)
    , m_readOnly(config.readOnly)
    , m_deadlineMs(DeadlineMs(config, settings))
{
}

int ElementTagSource::DeadlineMs(const OpcuaConfig &config, const PollSettings &settings)
{
    const int onLine = (settings.retries + 1) * settings.timeoutMs + 500;
    return std::max(100, config.writeTimeoutMs - onLine);
}

bool ElementTagSource::WritableKeys(const OpcuaConfig &config, const DriverApi &api,
                                    const ItemOptions &options, const QList<Item> &items,
                                    QSet<QString> *keys, QString *error) const
{
    const ElementLayout layout = LayOutElements(items);
    for (const QString &text : config.writeTags) {
        Item item;
        if (!ParseItem(api, text, options, &item, error)) {
            *error = QStringLiteral("--opcua-writes: ") + *error;
            return false;
        }
        if (item.type->writeFunction == 0) {
            *error = QStringLiteral("--opcua-writes %1: %2").arg(text, InputRefusal(item.text));
            return false;
        }
        for (int i = 0; i < item.count; ++i) {
            const QString key = item.ElementName(i);
            if (layout.IndexOf(key) < 0) {
                *error = QStringLiteral("--opcua-writes %1: %2 is not among the polled items")
                             .arg(text, key);
                return false;
            }
            keys->insert(key);
        }
    }
    return true;
}

bool ElementTagSource::CheckWrites(const OpcuaConfig &config, const DriverApi &api,
                                   const ItemOptions &options, const QList<Item> &items,
                                   QString *error) const
{
    QSet<QString> keys;
    return WritableKeys(config, api, options, items, &keys, error);
}

bool ElementTagSource::ResolveWrites(const OpcuaConfig &config, const DriverApi &api,
                                     const ItemOptions &options, const QList<Item> &items,
                                     QString *error)
{
    QSet<QString> keys;
    if (!WritableKeys(config, api, options, items, &keys, error))
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_writable = keys;
    m_writesAll = config.writesAll;
    return true;
}

bool ElementTagSource::Writable(const Item &element, const QString &key) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_readOnly && element.type->writeFunction != 0
        && (m_writesAll || m_writable.contains(key));
}

OpcuaType ElementTagSource::TypeOf(const Item &element) const
{
    if (element.IsBit())
        return OpcuaType::Boolean;
    if (element.IsCounter32())
        return m_isSigned ? OpcuaType::Int32 : OpcuaType::UInt32;
    return m_isSigned ? OpcuaType::Int16 : OpcuaType::UInt16;
}

QVector<OpcuaTag> ElementTagSource::Tags() const
{
    const std::shared_ptr<const ElementLayout> layout = m_session.Elements().Layout();
    QVector<OpcuaTag> tags;
    tags.reserve(layout->elements.size());
    for (int i = 0; i < layout->elements.size(); ++i) {
        OpcuaTag t;
        t.name = layout->keys[i];
        t.type = TypeOf(layout->elements[i]);
        t.writable = Writable(layout->elements[i], t.name);
        t.description = QStringLiteral("%1 of station %2")
                            .arg(layout->elements[i].ElementName(0))
                            .arg(layout->elements[i].station);
        tags << t;
    }
    return tags;
}

OpcuaSample ElementTagSource::Sample(const QString &name) const
{
    const ElementTable &table = m_session.Elements();
    const std::shared_ptr<const ElementLayout> layout = table.Layout();
    const int index = layout->IndexOf(name);
    OpcuaSample sample;
    if (index < 0)
        return sample;
    const Micros now = m_session.Now();
    const ElementView v = table.View(index, now);
    const Item &element = layout->elements[index];
    if (!v.read) {
        // Tried and given up: the station does not answer; else no answer came yet.
        if (IsGiveUp(v.code))
            sample.quality = OpcuaQuality::NoCommunication;
        return sample;
    }
    switch (TypeOf(element)) {
    case OpcuaType::Int16:
        sample.value = static_cast<std::int16_t>(static_cast<std::uint16_t>(v.value));
        break;
    case OpcuaType::Int32:
        sample.value = static_cast<std::int32_t>(v.value);
        break;
    default:
        sample.value = v.value;
    }
    sample.sourceTimeMs = v.readMsUtc;
    if (v.quality == Quality::Good) {
        sample.quality = OpcuaQuality::Good;
        return sample;
    }
    // Stale because the PLC or its station is away is no communication; stale for a read
    // given up now and then, or its age alone, the last usable value.
    const PlcState plc = table.Plc(now);
    const bool away = plc == PlcState::LineLost || plc == PlcState::NoAnswer
        || StationState(element.station) == QStringLiteral("no answer");
    sample.quality = away ? OpcuaQuality::NoCommunication : OpcuaQuality::Stale;
    return sample;
}

void ElementTagSource::Write(const QString &name, double value, const QString &origin,
                             std::function<void(OpcuaWriteOutcome)> done)
{
    const std::shared_ptr<const ElementLayout> layout = m_session.Elements().Layout();
    const int index = layout->IndexOf(name);
    if (index < 0 || !Writable(layout->elements[index], name)) {
        done(OpcuaWriteOutcome::NotWritable);
        return;
    }
    WriteRequest write;
    write.item = layout->elements[index];
    // The server checked the value against the tag's type: a negative Int16 or Int32 goes to
    // the PLC as its two's complement.
    write.value = value < 0 ? static_cast<std::uint32_t>(static_cast<std::int64_t>(value))
                            : static_cast<std::uint32_t>(value);
    if (write.item.IsBit())
        write.valueText = value != 0 ? QStringLiteral("1") : QStringLiteral("0");
    else if (write.item.IsCounter32())
        write.valueText = QString::number(static_cast<qint64>(value));
    else
        write.valueText = QString::number(static_cast<qint64>(value));
    if (!write.item.IsCounter32() && !write.item.IsBit())
        write.value &= 0xFFFF;
    RequestOptions options;
    options.origin = origin;
    options.deadlineMs = m_deadlineMs;
    PollSession *session = &m_session;
    options.settled = [done, session](const HostRequest &request) {
        if (request.Served())
            return done(OpcuaWriteOutcome::Good);
        // With the line lost the PLC could not be reached at all: refused for it (never sent),
        // or given up on it.
        const bool lost = session->Elements().Plc(session->Now()) == PlcState::LineLost;
        switch (request.status) {
        case RequestStatus::Refused:
            return done(lost ? OpcuaWriteOutcome::NoCommunication : OpcuaWriteOutcome::Refused);
        case RequestStatus::Expired:
            return done(OpcuaWriteOutcome::Timeout);
        default:
            return done(lost ? OpcuaWriteOutcome::NoCommunication : OpcuaWriteOutcome::Timeout);
        }
    };
    m_session.QueueWrite(write, options);
}

QVector<OpcuaDiagnostic> ElementTagSource::Diagnostics() const
{
    QVector<OpcuaDiagnostic> list = {
        { QStringLiteral("PlcState"), QStringLiteral("waiting, ok, no answer or line lost"),
          QVariant::String },
        { QStringLiteral("Scans"), QStringLiteral("scans of the poll list completed"),
          QVariant::LongLong },
        { QStringLiteral("Requests"), QStringLiteral("requests sent, repeats included"),
          QVariant::LongLong },
        { QStringLiteral("Accepted"), QStringLiteral("answers accepted"), QVariant::LongLong },
        { QStringLiteral("Retries"), QStringLiteral("answers refused and repeated"),
          QVariant::LongLong },
        { QStringLiteral("GiveUps"), QStringLiteral("reads and writes given up"),
          QVariant::LongLong },
        { QStringLiteral("Timeouts"), QStringLiteral("exchanges that ended at the deadline"),
          QVariant::LongLong },
        { QStringLiteral("LinesLost"), QStringLiteral("times the line was lost"),
          QVariant::LongLong },
        { QStringLiteral("LossPercent"), QStringLiteral("requests without an accepted answer, %"),
          QVariant::Double },
        { QStringLiteral("RoundTripMs"), QStringLiteral("average round trip, ms"),
          QVariant::Double },
        { QStringLiteral("LastScanMs"), QStringLiteral("the last scan's duration, ms"),
          QVariant::Double },
    };
    // One status per station polled at the start.
    const std::shared_ptr<const ElementLayout> layout = m_session.Elements().Layout();
    std::set<int> stations;
    for (const Item &e : layout->elements)
        stations.insert(e.station);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stations.assign(stations.begin(), stations.end());
    for (int station : m_stations)
        list.append({ QStringLiteral("Station%1").arg(station),
                      QStringLiteral("station %1: waiting, ok or no answer").arg(station),
                      QVariant::String });
    return list;
}

// A station answers while any of its elements was read within the stale age, as the PLC as a
// whole does (ElementTable::Plc); one that was tried and has not, does not answer.
QString ElementTagSource::StationState(int station) const
{
    const ElementTable &table = m_session.Elements();
    const std::shared_ptr<const ElementLayout> layout = table.Layout();
    const std::vector<ElementView> views = table.AllViews(m_session.Now());
    const Micros staleUs = table.StaleAgeUs();
    bool any = false, tried = false;
    for (size_t i = 0; i < views.size() && static_cast<int>(i) < layout->elements.size(); ++i) {
        if (layout->elements[static_cast<int>(i)].station != station)
            continue;
        any = true;
        tried = tried || views[i].read || IsGiveUp(views[i].code);
        if (views[i].read && views[i].ageUs <= staleUs)
            return QStringLiteral("ok");
    }
    if (!any)
        return QStringLiteral("not polled");
    return tried ? QStringLiteral("no answer") : QStringLiteral("waiting");
}

QVariant ElementTagSource::DiagnosticValue(int index) const
{
    if (index == 0)
        return QString::fromLatin1(PlcStateName(m_session.Elements().Plc(m_session.Now())));
    const LineStats s = m_session.Stats();
    switch (index) {
    case 1:
        return s.scans;
    case 2:
        return s.requests;
    case 3:
        return s.accepted;
    case 4:
        return s.retries;
    case 5:
        return s.giveUps;
    case 6:
        return s.timeouts;
    case 7:
        return s.linesLost;
    case 8:
        return s.LossPercent();
    case 9:
        return s.RttAvgMs();
    case 10:
        return s.lastScanMs;
    default:
        break;
    }
    int station = -1;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const size_t at = static_cast<size_t>(index - kLineDiagnostics);
        if (index >= kLineDiagnostics && at < m_stations.size())
            station = m_stations[at];
    }
    return station < 0 ? QVariant() : QVariant(StationState(station));
}

void ElementTagSource::OnElementsChanged(const ElementChanges &changes)
{
    int told = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        told = m_generation;
        m_generation = changes.generation;
    }
    if ((changes.relaid || changes.generation != told) && m_relayout)
        m_relayout();
}
