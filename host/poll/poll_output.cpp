#include "host/poll/poll_output.h"
#include "host/poll/line_stats_json.h"
#include "host/poll/trace_text.h"

#include "host/cli/console.h"

#include "host/decode/frame_decoder.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

constexpr int kRecentEvents = 6;
constexpr Micros kTableRedrawUs = 150000;
// Plain lines off a terminal come once a second, as modpoll's do, unless every scan was asked
// for.
constexpr Micros kPlainLineUs = 1000000;
// Event lines under the table are wrapped at this width, so that the terminal never wraps them
// itself and the redraw in place stays aligned.
constexpr int kEventWidth = 96;

// Local time with its offset from UTC (the snapshot's time carries it), so a log read
// elsewhere places every row.
QString TimeText(const QDateTime &t)
{
    return t.toString(Qt::ISODateWithMs);
}

QJsonObject StatsJson(const LineStats &s)
{
    return LineStatsJson(s, StatsSpelling::Camel);
}

QString JsonLine(const QJsonObject &o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// The "event" of a JSON event line.
QString EventName(HostEventKind kind)
{
    switch (kind) {
    case HostEventKind::WriteQueued:
        return QStringLiteral("write");
    case HostEventKind::ReadOnceQueued:
        return QStringLiteral("read-once");
    case HostEventKind::Callback:
        return QStringLiteral("callback");
    case HostEventKind::ReadListRebuilt:
        return QStringLiteral("read-list");
    case HostEventKind::LineLost:
        return QStringLiteral("line-lost");
    case HostEventKind::LineBack:
        return QStringLiteral("line-back");
    }
    return QStringLiteral("event");
}

QString RequestText(const HostRequest &r)
{
    return r.kind == HostRequest::Write ? QStringLiteral("write %1=%2").arg(r.item, r.valueText)
                                        : QStringLiteral("read-once %1").arg(r.item);
}

} // namespace

PollOutput::PollOutput(const PollOptions &options, PollSession &session, bool liveTable)
    : m_options(options)
    , m_session(session)
    , m_table(liveTable)
    , m_view(options.View())
    , m_diagnosis(options.settings.line.port, options.settings.line.localEcho)
{
    const auto key = [](int station, const RegisterType &type, int element) {
        return (static_cast<quint64>(station) << 32)
            | (static_cast<quint64>(RegisterTypeIndex(type)) << 24) | static_cast<quint64>(element);
    };
    QHash<quint64, std::pair<int, int>> where;
    for (int i = 0; i < options.items.size(); ++i) {
        const Item &item = options.items.at(i);
        for (int e = 0; e < item.count; ++e)
            where.insert(key(item.station, *item.type, item.start + e), { i, e });
    }
    for (const Tag &tag : options.tags) {
        std::vector<std::pair<int, int>> elements;
        for (int e = 0; e < tag.item.count; ++e)
            elements.push_back(
                where.value(key(tag.item.station, *tag.item.type, tag.item.start + e), { -1, -1 }));
        m_tagElements.push_back(elements);
        m_nameWidth = qMax(m_nameWidth, tag.name.size());
    }
}

int PollOutput::ShownItems(const Snapshot &s) const
{
    return m_options.shownItems < 0 ? s.items.size() : qMin(m_options.shownItems, s.items.size());
}

ShownValue PollOutput::ShownTag(const Snapshot &s, int t, ItemState *state) const
{
    const Tag &tag = m_options.tags.at(t);
    QVector<std::uint32_t> values;
    bool read = true;
    *state = ItemState();
    for (const std::pair<int, int> &at : m_tagElements[static_cast<std::size_t>(t)]) {
        if (at.first < 0 || at.first >= s.items.size()) {
            read = false;
            continue;
        }
        const ItemSnapshot &is = s.items.at(at.first);
        if (values.isEmpty())
            *state = is.state;
        values << is.values.value(at.second);
        read = read && is.state.ElementRead(at.second);
    }
    return ShowTag(tag, values, read);
}

FILE *PollOutput::TextStream() const
{
    return m_options.output == OutputMode::Json || m_options.output == OutputMode::Csv ? stderr
                                                                                       : stdout;
}

void PollOutput::PrintLine(FILE *to, const QString &line)
{
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), to);
    std::fputc('\n', to);
    std::fflush(to);
}

void PollOutput::Begin()
{
    std::lock_guard<SessionMutex> lock(m_mutex);
    if (!m_options.quiet) {
        const QString view = m_view.Describe();
        PrintLine(TextStream(),
                  m_options.settings.Describe()
                      + (view.isEmpty() ? QString() : QStringLiteral(", ") + view));
    }
    if (m_options.output == OutputMode::Csv) {
        QStringList header { QStringLiteral("time"), QStringLiteral("scan") };
        const int shown = m_options.shownItems < 0 ? m_options.items.size() : m_options.shownItems;
        for (int i = 0; i < shown; ++i)
            header << ShownNames(m_options.items.at(i), m_view);
        for (const Tag &tag : m_options.tags)
            header << (tag.unit.isEmpty() ? tag.name
                                          : QStringLiteral("%1 (%2)").arg(tag.name, tag.unit));
        for (int i = 0; i < shown; ++i)
            header << QStringLiteral("state ") + m_options.items.at(i).text;
        for (const Tag &tag : m_options.tags)
            header << QStringLiteral("state ") + tag.name;
        PrintLine(stdout, header.join(QLatin1Char(',')));
    }
}

void PollOutput::Close()
{
    std::lock_guard<SessionMutex> lock(m_mutex);
    m_closed = true;
}

QList<ShownValue> PollOutput::Shown(const ItemSnapshot &is) const
{
    return ShowValues(is.item, is.values, is.state, m_view);
}

ShownValue PollOutput::OneValue(const Item &item, std::uint32_t value) const
{
    Item element = item;
    element.count = 1;
    ItemState read;
    read.readUs.assign(1, 0);
    ValueView single = m_view;
    single.pairs = PairView::None;
    return ShowValues(element, { value }, read, single).value(0);
}

QString PollOutput::FormatValue(const Item &item, std::uint32_t value) const
{
    return OneValue(item, value).text;
}

qint64 PollOutput::NumericValue(const Item &item, std::uint32_t value) const
{
    return static_cast<qint64>(OneValue(item, value).json.toDouble());
}

QString PollOutput::StateText(const ItemState &state) const
{
    switch (state.status) {
    case ItemStatus::Ok:
    case ItemStatus::Pending:
        return ItemStatusText(state.status);
    case ItemStatus::Stale:
        return state.code == 1 ? QStringLiteral("stale (line lost)")
                               : QStringLiteral("stale (%1)").arg(state.code);
    case ItemStatus::GivenUp:
        return QStringLiteral("given up (%1)").arg(state.code);
    }
    return QString();
}

QString PollOutput::AgeText(const ItemState &state, Micros now) const
{
    if (state.lastOkUs < 0)
        return QStringLiteral("-");
    return QStringLiteral("%1 s").arg(static_cast<double>(now - state.lastOkUs) / 1e6, 0, 'f', 1);
}

void PollOutput::ShowSnapshot(const Snapshot &s)
{
    std::lock_guard<SessionMutex> lock(m_mutex);
    if (m_closed)
        return;
    if (m_table) {
        // A fast line ends many scans a second; the table is redrawn a few times a second.
        if (m_lastDrawUs >= 0 && s.us - m_lastDrawUs < kTableRedrawUs)
            return;
        m_lastDrawUs = s.us;
        DrawTable(s);
        return;
    }
    if (!s.scanEnd)
        return;
    switch (m_options.output) {
    case OutputMode::Json:
        PrintJson(s);
        break;
    case OutputMode::Csv:
        PrintCsv(s);
        break;
    default:
        if (!m_options.everyScan && m_lastLineUs >= 0 && s.us - m_lastLineUs < kPlainLineUs)
            return;
        m_lastLineUs = s.us;
        PrintPlain(s);
        break;
    }
    m_lastShownScan = s.scan;
}

void PollOutput::DrawTable(const Snapshot &s)
{
    QStringList lines;
    const LineStats &st = s.stats;
    lines << QStringLiteral("scan %1   %2 ms a scan   %3 requests   %4 retries   %5 given up%6")
                 .arg(st.scans)
                 .arg(st.lastScanMs, 0, 'f', 1)
                 .arg(st.requests)
                 .arg(st.retries)
                 .arg(st.giveUps)
                 .arg(s.lineLost ? QStringLiteral("   LINE LOST, reopening") : QString());
    lines << QString();
    const int width = -m_nameWidth;
    lines << QStringLiteral("%1 %2 %3 %4")
                 .arg(QStringLiteral("ITEM"), width)
                 .arg(QStringLiteral("VALUE"), -18)
                 .arg(QStringLiteral("AGE"), -8)
                 .arg(QStringLiteral("STATE"));
    for (int i = 0; i < ShownItems(s); ++i) {
        const ItemSnapshot &is = s.items.at(i);
        const QString age = AgeText(is.state, s.us);
        const QString state = StateText(is.state);
        const QList<ShownValue> shown = Shown(is);
        if (is.item.IsBit() && is.item.count > 1) {
            // A run of bits on one row: its first and last element, and the bits in order, a
            // bit never read as "-".
            QStringList bits;
            for (const ShownValue &v : shown)
                bits << (v.read ? v.text : QStringLiteral("-"));
            lines << QStringLiteral("%1 %2 %3 %4")
                         .arg(is.item.ElementName(0) + QStringLiteral("..")
                                  + is.item.ElementName(is.item.count - 1),
                              width)
                         .arg(bits.join(QString()), -18)
                         .arg(age, -8)
                         .arg(state);
            continue;
        }
        for (const ShownValue &v : shown) {
            lines << QStringLiteral("%1 %2 %3 %4")
                         .arg(v.name, width)
                         .arg(v.text, -18)
                         .arg(age, -8)
                         .arg(state);
        }
    }
    for (int t = 0; t < m_options.tags.size(); ++t) {
        ItemState tagState;
        const ShownValue v = ShownTag(s, t, &tagState);
        lines << QStringLiteral("%1 %2 %3 %4")
                     .arg(v.name, width)
                     .arg(v.text, -18)
                     .arg(AgeText(tagState, s.us), -8)
                     .arg(StateText(tagState));
    }
    // What the failed exchanges point to, while it runs: no need to stop to learn it.
    const QStringList findings = m_diagnosis.Findings();
    if (!findings.isEmpty())
        lines << QString();
    for (const QString &finding : findings)
        lines << WrapText(QStringLiteral("check: ") + finding, kEventWidth,
                          QStringLiteral("       "));
    if (!m_recentEvents.isEmpty()) {
        lines << QString();
        for (const QString &event : qAsConst(m_recentEvents))
            lines << WrapText(event, kEventWidth, QStringLiteral("          "));
    }
    QString text;
    if (m_drawnLines > 0)
        text += QStringLiteral("\x1b[%1A\r\x1b[J").arg(m_drawnLines);
    text += lines.join(QLatin1Char('\n'));
    PrintLine(stdout, text);
    m_drawnLines = lines.size();
}

void PollOutput::PrintPlain(const Snapshot &s)
{
    QStringList parts;
    parts << s.wallTime.toString(QStringLiteral("HH:mm:ss.zzz"))
          << QStringLiteral("scan %1").arg(s.scan);
    for (int i = 0; i < ShownItems(s); ++i) {
        const ItemSnapshot &is = s.items.at(i);
        for (const ShownValue &v : Shown(is))
            parts << v.name + QLatin1Char('=') + v.plain;
        if (is.state.status != ItemStatus::Ok)
            parts << QStringLiteral("[%1 %2]").arg(is.item.text, StateText(is.state));
    }
    for (int t = 0; t < m_options.tags.size(); ++t) {
        ItemState state;
        const ShownValue v = ShownTag(s, t, &state);
        parts << v.name + QLatin1Char('=') + v.plain;
        if (state.status != ItemStatus::Ok)
            parts << QStringLiteral("[%1 %2]").arg(v.name, StateText(state));
    }
    PrintLine(stdout, parts.join(QLatin1Char(' ')));
}

void PollOutput::PrintJson(const Snapshot &s)
{
    QJsonObject values;
    QJsonObject states;
    QJsonObject units;
    const auto stateJson = [&s](const ItemState &is) {
        QJsonObject state;
        state.insert(QStringLiteral("state"), ItemStatusText(is.status));
        state.insert(QStringLiteral("code"), is.code);
        if (is.lastOkUs >= 0)
            state.insert(QStringLiteral("ageS"), static_cast<double>(s.us - is.lastOkUs) / 1e6);
        return state;
    };
    for (int i = 0; i < ShownItems(s); ++i) {
        const ItemSnapshot &is = s.items.at(i);
        for (const ShownValue &v : Shown(is))
            values.insert(v.name, v.json);
        states.insert(is.item.text, stateJson(is.state));
    }
    for (int t = 0; t < m_options.tags.size(); ++t) {
        ItemState state;
        const ShownValue v = ShownTag(s, t, &state);
        values.insert(v.name, v.json);
        states.insert(v.name, stateJson(state));
        if (!m_options.tags.at(t).unit.isEmpty())
            units.insert(v.name, m_options.tags.at(t).unit);
    }
    QJsonObject o;
    o.insert(QStringLiteral("scan"), static_cast<double>(s.scan));
    o.insert(QStringLiteral("time"), TimeText(s.wallTime));
    o.insert(QStringLiteral("us"), static_cast<double>(s.us));
    o.insert(QStringLiteral("values"), values);
    if (!units.isEmpty())
        o.insert(QStringLiteral("units"), units);
    o.insert(QStringLiteral("states"), states);
    o.insert(QStringLiteral("stats"), StatsJson(s.stats));
    if (s.lineLost)
        o.insert(QStringLiteral("lineLost"), true);
    PrintLine(stdout, JsonLine(o));
}

void PollOutput::PrintCsv(const Snapshot &s)
{
    QStringList row { TimeText(s.wallTime), QString::number(s.scan) };
    QStringList tagStates;
    for (int i = 0; i < ShownItems(s); ++i) {
        for (const ShownValue &v : Shown(s.items.at(i)))
            row << v.plain;
    }
    for (int t = 0; t < m_options.tags.size(); ++t) {
        ItemState state;
        row << ShownTag(s, t, &state).plain;
        tagStates << StateText(state);
    }
    for (int i = 0; i < ShownItems(s); ++i)
        row << StateText(s.items.at(i).state);
    row << tagStates;
    PrintLine(stdout, row.join(QLatin1Char(',')));
}

void PollOutput::OnTransaction(const Transaction &t)
{
    m_diagnosis.OnTransaction(t);
    if (!m_options.trace)
        return;
    const QStringList lines = TraceLines(t);
    std::lock_guard<SessionMutex> lock(m_mutex);
    for (const QString &line : qAsConst(lines))
        PrintLine(TextStream(), line);
}

void PollOutput::PrintTrace(const QString &line)
{
    if (!m_options.trace)
        return;
    std::lock_guard<SessionMutex> lock(m_mutex);
    PrintLine(TextStream(), line);
}

QString PollOutput::EventText(const HostEvent &e) const
{
    switch (e.kind) {
    case HostEventKind::WriteQueued:
        return e.result
            ? QStringLiteral("write %1=%2 queued").arg(e.item, e.valueText)
            : QStringLiteral("write %1=%2 refused by the driver").arg(e.item, e.valueText);
    case HostEventKind::ReadOnceQueued:
        return e.result ? QStringLiteral("read-once %1 queued").arg(e.item)
                        : QStringLiteral("read-once %1 refused by the driver").arg(e.item);
    case HostEventKind::Callback: {
        const QString what = e.ownerId == 0 && e.itemId == -1
            ? QStringLiteral("write %1").arg(e.item)
            : QStringLiteral("read-once %1").arg(e.item);
        return QStringLiteral("callback: %1 %2 (status %3)")
            .arg(what, e.status == 1 ? QStringLiteral("served") : QStringLiteral("given up"))
            .arg(e.status);
    }
    case HostEventKind::ReadListRebuilt:
        return e.message.isEmpty()
            ? QStringLiteral("read list: %1 blocks").arg(e.result)
            : QStringLiteral("read list: %1 blocks; %2").arg(e.result).arg(e.message);
    case HostEventKind::LineLost:
        return QStringLiteral("line lost: %1 (reopening every second)").arg(e.message);
    case HostEventKind::LineBack:
        return QStringLiteral("line back: %1").arg(e.message);
    }
    return QString();
}

void PollOutput::OnRequestSettled(const HostRequest &r)
{
    // A callback's line tells what the driver reported; a request settled without one (refused,
    // or given up on the export's return) is told here, and so is a broadcast, which the
    // driver reports served though no PLC confirmed it.
    if (r.status != RequestStatus::Refused && r.status != RequestStatus::Expired
        && r.reason.isEmpty() && !r.broadcast)
        return;
    std::lock_guard<SessionMutex> lock(m_mutex);
    const QString text = QStringLiteral("%1: %2").arg(RequestText(r), RequestOutcomeText(r));
    if (m_options.output == OutputMode::Json) {
        QJsonObject o;
        o.insert(QStringLiteral("event"), QStringLiteral("settled"));
        o.insert(QStringLiteral("status"), RequestOutcomeText(r));
        o.insert(QStringLiteral("request"),
                 r.kind == HostRequest::Write ? QStringLiteral("write")
                                              : QStringLiteral("read-once"));
        o.insert(QStringLiteral("item"), r.item);
        o.insert(QStringLiteral("code"), r.code);
        o.insert(QStringLiteral("message"), r.reason);
        PrintLine(stdout, JsonLine(o));
    } else if (m_table) {
        const QString line = QStringLiteral("%1  %2").arg(
            m_session.WallTime().toString(QStringLiteral("HH:mm:ss")), text);
        m_recentEvents << line.left(kEventWidth);
        while (m_recentEvents.size() > kRecentEvents)
            m_recentEvents.removeFirst();
    } else {
        PrintLine(TextStream(), QStringLiteral("# ") + text);
    }
}

void PollOutput::OnStationChanged(const StationStatus &s)
{
    // Its first answer is no news: only a station that stopped answering, and its return.
    if (!m_options.settings.multiStation || (s.state == StationState::Ok && s.marks == 0))
        return;
    const QString text = s.state == StationState::NoAnswer
        ? QStringLiteral("station %1 does not answer (%2): left out of the scan, probed")
              .arg(s.station)
              .arg(s.reason)
        : QStringLiteral("station %1 answers again").arg(s.station);
    std::lock_guard<SessionMutex> lock(m_mutex);
    if (m_options.output == OutputMode::Json) {
        QJsonObject o;
        o.insert(QStringLiteral("event"), QStringLiteral("station"));
        o.insert(QStringLiteral("us"), static_cast<double>(s.sinceUs));
        o.insert(QStringLiteral("station"), s.station);
        o.insert(QStringLiteral("state"), QLatin1String(StationStateName(s.state)));
        if (!s.reason.isEmpty())
            o.insert(QStringLiteral("message"), s.reason);
        PrintLine(stdout, JsonLine(o));
    } else if (m_table) {
        m_recentEvents << QStringLiteral("%1  %2").arg(
            m_session.WallTime().toString(QStringLiteral("HH:mm:ss")), text);
        while (m_recentEvents.size() > kRecentEvents)
            m_recentEvents.removeFirst();
    } else {
        PrintLine(TextStream(), QStringLiteral("# ") + text);
    }
}

void PollOutput::OnHostEvent(const HostEvent &e)
{
    // A rebuild is told with --trace, or when it says why it came (the block size changed).
    if (e.kind == HostEventKind::ReadListRebuilt && !m_options.trace && e.message.isEmpty())
        return;
    QStringList readValues;
    QJsonObject readJson;
    if (e.kind == HostEventKind::Callback && e.ownerId != 0 && e.status == 1) {
        Item item;
        QVector<std::uint32_t> values;
        for (const HostRequest &r : m_session.Requests()) {
            // Once served: a read handed over in parts is called back for each part.
            if (r.kind == HostRequest::ReadOnce && r.id == e.itemId && r.Served()) {
                item = r.target;
                values = r.values;
            }
        }
        if (item.type) {
            // What the one-shot read brought: the values its answers carried.
            ItemSnapshot read;
            read.item = item;
            read.values = values.size() == item.count ? values : m_session.ReadValues(item);
            read.state.readUs.assign(static_cast<std::size_t>(item.count), 0);
            for (const ShownValue &v : Shown(read)) {
                readValues << v.name + QLatin1Char('=') + v.text;
                readJson.insert(v.name, v.json);
            }
        }
    }
    const bool refusedByExport
        = (e.kind == HostEventKind::WriteQueued || e.kind == HostEventKind::ReadOnceQueued)
        && e.result == 0;
    std::lock_guard<SessionMutex> lock(m_mutex);
    if (refusedByExport && m_options.output != OutputMode::Json)
        return; // OnRequestSettled tells it, with the reason
    QString text = EventText(e);
    if (!readValues.isEmpty())
        text += QStringLiteral(": ") + readValues.join(QLatin1Char(' '));
    if (m_options.output == OutputMode::Json) {
        QJsonObject o;
        o.insert(QStringLiteral("event"), EventName(e.kind));
        o.insert(QStringLiteral("us"), static_cast<double>(e.us));
        if (!e.item.isEmpty())
            o.insert(QStringLiteral("item"), e.item);
        if (e.kind == HostEventKind::WriteQueued)
            o.insert(QStringLiteral("value"), e.valueText);
        if (e.kind == HostEventKind::Callback) {
            o.insert(QStringLiteral("request"),
                     e.ownerId == 0 && e.itemId == -1 ? QStringLiteral("write")
                                                      : QStringLiteral("read-once"));
            o.insert(QStringLiteral("tag"), e.tag);
            o.insert(QStringLiteral("ownerId"), e.ownerId);
            o.insert(QStringLiteral("itemId"), e.itemId);
            o.insert(QStringLiteral("status"), e.status);
            if (!readJson.isEmpty())
                o.insert(QStringLiteral("values"), readJson);
        } else if (e.kind != HostEventKind::LineLost && e.kind != HostEventKind::LineBack) {
            o.insert(QStringLiteral("result"), e.result);
        }
        if (!e.message.isEmpty())
            o.insert(QStringLiteral("message"), e.message);
        PrintLine(stdout, JsonLine(o));
        return;
    }
    if (m_table) {
        QString line = QStringLiteral("%1  %2").arg(
            m_session.WallTime().toString(QStringLiteral("HH:mm:ss")), text);
        m_recentEvents << line;
        while (m_recentEvents.size() > kRecentEvents)
            m_recentEvents.removeFirst();
        return;
    }
    PrintLine(TextStream(), QStringLiteral("# ") + text);
}

QStringList PollOutput::SummaryLines(const LineStats &s, const QList<HostRequest> &requests,
                                     const QStringList &neverRead) const
{
    QStringList lines;
    lines << QStringLiteral("--- %1 poll statistics ---").arg(m_options.settings.line.port);
    lines << QStringLiteral("%1 scans, %2 requests sent, %3 answers accepted, %4 retries, %5 given "
                            "up, %6% loss")
                 .arg(s.scans)
                 .arg(s.requests)
                 .arg(s.accepted)
                 .arg(s.retries)
                 .arg(s.giveUps)
                 .arg(s.LossPercent(), 0, 'f', 1);
    if (!s.giveUpsByCode.isEmpty()) {
        QStringList codes;
        for (auto it = s.giveUpsByCode.cbegin(); it != s.giveUpsByCode.cend(); ++it)
            codes << QStringLiteral("%1 x%2").arg(GiveUpReason(it.key())).arg(it.value());
        lines << QStringLiteral("given up: ") + codes.join(QStringLiteral(", "));
    }
    for (const QString &finding : m_diagnosis.Findings())
        lines << QStringLiteral("check: ") + finding;
    lines << QStringLiteral("%1 stale characters discarded, %2 characters sent, %3 received%4%5")
                 .arg(s.staleDiscarded)
                 .arg(s.charsSent)
                 .arg(s.charsReceived)
                 .arg(s.echoMismatches
                          ? QStringLiteral(", %1 echoes differed").arg(s.echoMismatches)
                          : QString())
                 .arg(s.linesLost ? QStringLiteral(", line lost %1 times").arg(s.linesLost)
                                  : QString());
    // A longer timeout helps only answers that are slow, not those a PLC held while it
    // stalled and sent once it went on.
    const DiagnosisCounts late = m_diagnosis.Counts();
    if (s.lateAnswers > 0 && late.lateWhileAnswering > 0)
        lines << QStringLiteral("%1 late answers discarded: the timeout (%2 ms) is shorter than "
                                "the PLC's answers; raise -o")
                     .arg(s.lateAnswers)
                     .arg(m_options.settings.timeoutMs);
    else if (s.lateAnswers > 0)
        lines << QStringLiteral("%1 late answers discarded, all after the PLC had fallen silent: "
                                "what it held during a stall, sent once it went on (not a "
                                "timeout too short)")
                     .arg(s.lateAnswers);
    if (s.untrusted)
        lines << QStringLiteral("%1 out of turn, when none was due (an echo on the bus, a "
                                "repeater, another master): one of the same shape as a request's "
                                "own would be taken for it, so the values read cannot be trusted")
                     .arg(s.strayAnswers == 1
                              ? QStringLiteral("1 answer came")
                              : QStringLiteral("%1 answers came").arg(s.strayAnswers));
    lines << QStringLiteral(
                 "round trip min/avg/max = %1/%2/%3 ms, %4 transactions/s, last scan %5 ms")
                 .arg(s.rttMinMs, 0, 'f', 2)
                 .arg(s.RttAvgMs(), 0, 'f', 2)
                 .arg(s.rttMaxMs, 0, 'f', 2)
                 .arg(s.Tps(), 0, 'f', 1)
                 .arg(s.lastScanMs, 0, 'f', 1);
    if (!neverRead.isEmpty())
        lines << QStringLiteral("never read: ") + neverRead.join(QStringLiteral(", "));
    for (const HostRequest &r : requests)
        lines << QStringLiteral("%1: %2").arg(RequestText(r), RequestOutcomeText(r));
    return lines;
}

void PollOutput::End(const Snapshot &last, int exitCode)
{
    std::lock_guard<SessionMutex> lock(m_mutex);
    if (m_table)
        DrawTable(last);
    m_closed = true;
    const QList<HostRequest> requests = m_session.Requests();
    const QStringList neverRead = NeverReadItems(last);
    if (m_options.output == OutputMode::Json) {
        QJsonObject summary = StatsJson(last.stats);
        QJsonArray reqs;
        for (const HostRequest &r : requests) {
            QJsonObject o;
            o.insert(QStringLiteral("request"),
                     r.kind == HostRequest::Write ? QStringLiteral("write")
                                                  : QStringLiteral("read-once"));
            o.insert(QStringLiteral("item"), r.item);
            if (r.kind == HostRequest::Write)
                o.insert(QStringLiteral("value"), r.valueText);
            o.insert(QStringLiteral("status"), RequestOutcomeText(r));
            reqs.append(o);
        }
        summary.insert(QStringLiteral("hostRequests"), reqs);
        summary.insert(QStringLiteral("findings"),
                       QJsonArray::fromStringList(m_diagnosis.Findings()));
        summary.insert(QStringLiteral("neverRead"), QJsonArray::fromStringList(neverRead));
        summary.insert(QStringLiteral("exitCode"), exitCode);
        QJsonObject o;
        o.insert(QStringLiteral("summary"), summary);
        PrintLine(stdout, JsonLine(o));
        return;
    }
    // Lines a second end with the last scan, whichever second it fell in.
    if (!m_table && m_options.output == OutputMode::Auto && last.scan > m_lastShownScan)
        PrintPlain(last);
    if (!m_table)
        PrintLine(TextStream(), QString());
    for (const QString &line : SummaryLines(last.stats, requests, neverRead))
        PrintLine(TextStream(), line);
}
