#include "host/replay/replayer.h"

#include "host/decode/frame_decoder.h"
#include "host/driver/driver_api.h"
#include "host/items/items.h"
#include "host/poll/poll_session.h"
#include "protocol/encoding.h"
#include "sim/dvp_memory.h"
#include "sim/modbus_slave.h"

#include <QDateTime>
#include <QJsonArray>
#include <atomic>

namespace {

// The driver's callback is a plain C function without a user pointer: it reaches the replay
// through this one pointer, set while a replay runs (one driver object per process).
std::atomic<Replayer *> s_activeReplayer { nullptr };

// A driver that returns no request this many times in a row where the recording has one is
// taken to send nothing: the live host would have waited and asked again as often.
constexpr int kIdlePollsTolerated = 64;

QString Escaped(const QByteArray &chars)
{
    return chars.isEmpty() ? QStringLiteral("(nothing)") : EscapeFrameText(chars);
}

QString ResultWords(int code)
{
    return QStringLiteral("%1 (%2)").arg(code).arg(ResultText(code));
}

} // namespace

struct Replayer::SimStation
{
    explicit SimStation(int station)
        : slave(station, memory)
    {
    }
    DvpMemory memory;
    ModbusAsciiSlave slave;
};

QString Replayer::CallbackCall::Describe() const
{
    return QStringLiteral("callback tag %1 ids %2/%3 status %4 (%5) at poll %6")
        .arg(tag)
        .arg(ownerId)
        .arg(itemId)
        .arg(status)
        .arg(status == 1 ? QStringLiteral("served") : QStringLiteral("given up"))
        .arg(polls);
}

bool Replayer::CallbackCall::SameCall(const CallbackCall &other) const
{
    return tag == other.tag && ownerId == other.ownerId && itemId == other.itemId
        && status == other.status && polls == other.polls;
}

Replayer::Replayer(DriverApi &api, const ReplayOptions &options, QTextStream &out)
    : m_api(api)
    , m_options(options)
    , m_out(out)
{
}

Replayer::~Replayer()
{
    Replayer *self = this;
    s_activeReplayer.compare_exchange_strong(self, nullptr);
}

void Replayer::DriverCallback(int tag, int ownerId, int itemId, int status)
{
    Replayer *replayer = s_activeReplayer.load();
    if (!replayer)
        return;
    replayer->m_observed.append(
        CallbackCall { tag, ownerId, itemId, status, replayer->m_polls, replayer->m_currentTx });
}

bool Replayer::Start(const RecordedSession &session, QString *error)
{
    Replayer *expected = nullptr;
    if (!s_activeReplayer.compare_exchange_strong(expected, this)) {
        *error = QStringLiteral("another replay is running in this process");
        return false;
    }
    m_session = session;
    m_items = session.items;
    m_comInfo = session.comInfo;
    // A later part starts where the session rebuilt its read list: its poll numbers go on.
    m_polls = session.firstPoll;
    // The host's record as the session filled it; the driver's status fields start at zero.
    m_api.SetComInfo(&m_comInfo);
    m_api.RegistCallBackFuncIntf(&Replayer::DriverCallback, session.callbackContext);
    QList<ReadItem> items;
    for (const RecordedItem &item : session.items)
        items.append(item.readItem);
    m_api.ReCreatReadVarList(&items);
    return true;
}

int Replayer::Run(RecordingReader &reader, QString *error)
{
    if (!Start(reader.Session(), error))
        return 2;
    Record record;
    for (;;) {
        const RecordingReader::Status status = reader.Next(&record, error);
        if (status == RecordingReader::Status::Error)
            return 2;
        if (status == RecordingReader::Status::End)
            break;
        if (m_summary.stoppedAtUntil) {
            // Only the callbacks of the last replayed transaction are still wanted.
            if (record.kind == RecordKind::Transaction)
                break;
            if (record.kind != RecordKind::Callback)
                continue;
        }
        switch (record.kind) {
        case RecordKind::Transaction:
            m_currentTx = record.n;
            if (!ReplayTransaction(record))
                return 1;
            if (m_options.until > 0 && record.n >= m_options.until)
                m_summary.stoppedAtUntil = true;
            break;
        case RecordKind::Callback:
            // A line without its poll number belongs to the poll replayed last.
            m_expected.append(CallbackCall { record.tag, record.owner, record.itemId, record.status,
                                             record.polls >= 0 ? record.polls : m_polls,
                                             record.tx });
            m_expectedWhere.append(record.where);
            Remember(QStringLiteral("%1  %2").arg(record.where, record.Describe()));
            break;
        case RecordKind::Write:
        case RecordKind::ReadOnce:
        case RecordKind::Rebuild:
            m_currentTx = record.tx + 1;
            if (!ApplyEvent(record))
                return 1;
            break;
        case RecordKind::LineLost:
        case RecordKind::LineBack:
        case RecordKind::End:
            Remember(QStringLiteral("%1  %2").arg(record.where, record.Describe()));
            break;
        }
    }
    // Every poll the recording shows was made by now: each callback recorded up to there must
    // have been made, and none other.
    if (!CheckCallbacks(m_polls, QStringLiteral("the end of the recording")))
        return 1;
    // Left: callbacks at polls the recording does not reach, unless a line was moved behind one.
    for (int i = m_expectedChecked; i < m_expected.size(); ++i) {
        if (m_expected.at(i).polls > m_polls) {
            ++m_summary.callbacksNotReached;
            continue;
        }
        ReportDivergence(m_expectedWhere.at(i), m_expected.at(i).tx,
                         QStringLiteral("the driver's callback differs"),
                         { QStringLiteral("recorded  %1 (%2)")
                               .arg(m_expected.at(i).Describe(), m_expectedWhere.at(i)),
                           QStringLiteral("driver    no callback") });
        return 1;
    }
    return 0;
}

ComFrame *Replayer::Poll(const QString &where)
{
    // Whatever the driver reported before this call, it reported at the same poll live.
    if (!CheckCallbacks(m_polls, where))
        return nullptr;
    ++m_polls;
    return m_api.ComCommunication();
}

bool Replayer::PollIdle(qint64 polls, const QString &where, qint64 n)
{
    while (m_polls < polls) {
        const qint64 poll = m_polls;
        ComFrame *frame = Poll(where);
        if (m_summary.diverged)
            return false;
        if (frame) {
            ReportDivergence(where, n,
                             QStringLiteral("the driver asks to send a request where it had "
                                            "nothing to send (poll %1)")
                                 .arg(poll),
                             { QStringLiteral("driver's request  %1\n                    %2")
                                   .arg(Escaped(frame->frame), DescribeFrame(frame->frame)) });
            return false;
        }
        ++m_summary.idlePolls;
    }
    return true;
}

bool Replayer::ApplyEvent(const Record &record)
{
    if (record.polls >= 0 && !PollIdle(record.polls, record.where, record.tx + 1))
        return false;
    int result = 0;
    switch (record.kind) {
    case RecordKind::Write:
        result = m_api.SetRegisterData(record.regType, record.address, record.station, record.data,
                                       record.count);
        break;
    case RecordKind::ReadOnce: {
        VarInfo var = record.var;
        result = m_api.AddListOnceReadVar(&var);
        break;
    }
    case RecordKind::Rebuild: {
        QList<ReadItem> items;
        for (const RecordedItem &item : record.items)
            items.append(item.readItem);
        // The session may have changed its block size (found or lowered on the way).
        if (record.blockSize > 0)
            m_comInfo.blockSize = record.blockSize;
        result = m_api.ReCreatReadVarList(&items);
        m_items = record.items;
        break;
    }
    default:
        return true;
    }
    ++m_summary.events;
    const QString line = QStringLiteral("%1  %2").arg(record.where, record.Describe());
    if (m_options.trace)
        m_out << QStringLiteral("      %1\n").arg(record.Describe());
    if (result != record.exportResult) {
        ReportDivergence(record.where, record.tx + 1,
                         QStringLiteral("the host's call returns %1 where the recording has %2")
                             .arg(result)
                             .arg(record.exportResult),
                         { QStringLiteral("recorded  %1").arg(record.Describe()) });
        return false;
    }
    Remember(line);
    return true;
}

bool Replayer::ReplayTransaction(const Record &record)
{
    ComFrame *frame = nullptr;
    if (record.polls >= 0) {
        if (!PollIdle(record.polls, record.where, record.n))
            return false;
        frame = Poll(record.where);
    } else {
        // A recording without poll numbers: ask again as the live host would have.
        for (int idle = 0; idle <= kIdlePollsTolerated && !frame && !m_summary.diverged; ++idle) {
            frame = Poll(record.where);
            if (!frame)
                ++m_summary.idlePolls;
        }
    }
    if (m_summary.diverged)
        return false;
    const QString recordedRequest
        = QStringLiteral("recorded request  %1\n                    %2")
              .arg(Escaped(record.request), DescribeFrame(record.request));
    if (!frame) {
        ReportDivergence(record.where, record.n, QStringLiteral("the driver has nothing to send"),
                         { recordedRequest });
        return false;
    }
    const QByteArray request = frame->frame;
    if (request != record.request) {
        ReportDivergence(record.where, record.n,
                         QStringLiteral("the driver asks to send another request"),
                         { recordedRequest,
                           QStringLiteral("driver's request  %1\n                    %2")
                               .arg(Escaped(request), DescribeFrame(request)) });
        return false;
    }

    if (record.hasReplyLength && frame->replyLength != record.replyLength) {
        ReportDivergence(record.where, record.n,
                         QStringLiteral("the driver expects an answer of %1 characters where the "
                                        "recording has %2")
                             .arg(frame->replyLength)
                             .arg(record.replyLength),
                         { QStringLiteral("request           %1\n                    %2")
                               .arg(Escaped(request), DescribeFrame(request)) });
        return false;
    }

    QByteArray answer = record.answer;
    if (m_options.againstSim) {
        answer = SimAnswer(request);
        if (answer != record.answer)
            ++m_summary.answersDiffering;
    }
    QByteArray handed = answer;
    const int result = m_api.DataCom(&handed);
    ++m_summary.transactions;
    m_lastUs = record.t + record.answerUs;
    NoteCutShort(record);
    if (result == 1)
        ++m_summary.accepted;
    else if (result == 0)
        ++m_summary.refused;
    else
        ++m_summary.givenUp;

    const QString requestLine
        = QStringLiteral("-> %1  %2").arg(Escaped(request), DescribeFrame(request));
    const QString answerLine
        = QStringLiteral("<- %1  %2  [%3]")
              .arg(Escaped(answer), DescribeFrame(answer, request), ResultWords(result));
    if (m_options.trace)
        m_out << QStringLiteral("#%1 %2\n      %3\n").arg(record.n).arg(requestLine, answerLine);

    if (result != record.result) {
        QStringList details { QStringLiteral("request           %1\n                    %2")
                                  .arg(Escaped(request), DescribeFrame(request)) };
        if (m_options.againstSim) {
            details << QStringLiteral("recorded answer   %1\n                    %2  [%3]")
                           .arg(Escaped(record.answer), DescribeFrame(record.answer, request),
                                ResultWords(record.result))
                    << QStringLiteral("simulator answer  %1\n                    %2  [%3]")
                           .arg(Escaped(answer), DescribeFrame(answer, request),
                                ResultWords(result))
                    << QStringLiteral("The PLC (or its line) answered otherwise than a sound "
                                      "simulated PLC: a fault on the PLC's side.");
        } else {
            details << QStringLiteral("answer            %1\n                    %2")
                           .arg(Escaped(answer), DescribeFrame(answer, request));
        }
        ReportDivergence(record.where, record.n,
                         QStringLiteral("DataCom returns %1 where the recording has %2")
                             .arg(ResultWords(result), ResultWords(record.result)),
                         details);
        return false;
    }
    Remember(
        QStringLiteral("%1  transaction %2 %3").arg(record.where).arg(record.n).arg(requestLine));
    Remember(
        QStringLiteral("%1  %2").arg(QString(record.where.size(), QLatin1Char(' ')), answerLine));
    return true;
}

void Replayer::NoteCutShort(const Record &record)
{
    const qint64 timeoutUs = m_session.line.value(QLatin1String("timeoutMs")).toInt() * 1000LL;
    const bool cutShort = record.timedOut && timeoutUs > 0 && record.answerUs < timeoutUs;
    m_summary.cutShortByStop = cutShort ? record.n : 0;
    m_summary.cutShortAfterUs = cutShort ? record.answerUs : 0;
}

bool Replayer::CheckCallbacks(qint64 polls, const QString &where)
{
    for (;;) {
        const bool haveObserved = m_observedChecked < m_observed.size()
            && m_observed.at(m_observedChecked).polls <= polls;
        const bool haveExpected = m_expectedChecked < m_expected.size()
            && m_expected.at(m_expectedChecked).polls <= polls;
        if (!haveObserved && !haveExpected)
            return true;
        if (haveObserved && haveExpected
            && m_observed.at(m_observedChecked).SameCall(m_expected.at(m_expectedChecked))) {
            ++m_observedChecked;
            ++m_expectedChecked;
            ++m_summary.callbacks;
            continue;
        }
        QStringList details;
        details << QStringLiteral("recorded  %1")
                       .arg(haveExpected
                                ? m_expected.at(m_expectedChecked).Describe() + QStringLiteral(" (")
                                    + m_expectedWhere.at(m_expectedChecked) + QLatin1Char(')')
                                : QStringLiteral("no callback"));
        details << QStringLiteral("driver    %1")
                       .arg(haveObserved ? m_observed.at(m_observedChecked).Describe()
                                         : QStringLiteral("no callback"));
        // The transaction that made it, or for one only recorded, the one recorded with it.
        const qint64 n = haveObserved ? m_observed.at(m_observedChecked).tx
                                      : m_expected.at(m_expectedChecked).tx;
        ReportDivergence(haveExpected ? m_expectedWhere.at(m_expectedChecked) : where, n,
                         QStringLiteral("the driver's callback differs"), details);
        return false;
    }
}

QByteArray Replayer::SimAnswer(const QByteArray &request)
{
    const int station = request.size() >= 3 ? HexByteAt(request, 1) : -1;
    if (station > 0) {
        bool known = false;
        for (const auto &s : m_sim)
            known = known || s->slave.Station() == station;
        if (!known)
            m_sim.push_back(std::make_unique<SimStation>(station));
    }
    // Every station on the line hears the request; at most the addressed one answers.
    QByteArray answer;
    for (const auto &s : m_sim) {
        const QByteArray a = s->slave.Answer(request);
        if (!a.isEmpty())
            answer = a;
    }
    return answer;
}

void Replayer::Remember(const QString &line)
{
    m_recent.append(line);
    while (m_recent.size() > m_options.contextLines)
        m_recent.removeFirst();
}

void Replayer::ReportDivergence(const QString &where, qint64 n, const QString &what,
                                const QStringList &details)
{
    m_summary.diverged = true;
    m_out << QStringLiteral("DIVERGENCE at transaction %1 (%2): %3\n").arg(n).arg(where, what);
    for (const QString &d : details)
        m_out << QStringLiteral("  %1\n").arg(d);
    if (!m_recent.isEmpty()) {
        m_out << "Just before:\n";
        for (const QString &line : qAsConst(m_recent))
            m_out << QStringLiteral("  %1\n").arg(line);
    }
    m_out.flush();
}

QString Replayer::DescribeFrame(const QByteArray &chars, const QByteArray &request) const
{
    if (chars.isEmpty())
        return QStringLiteral("no answer");
    return DecodeFrame(chars, request).Describe();
}

QJsonObject Replayer::MirrorJson() const
{
    ItemOptions options;
    options.multiStation = m_comInfo.multiStation != 0;
    options.defaultStation = m_comInfo.stationNo;
    QJsonObject values;
    QJsonArray problems;
    for (const RecordedItem &recorded : m_items) {
        Item item;
        QString error;
        if (!ParseItem(m_api, recorded.text, options, &item, &error)) {
            problems.append(error);
            continue;
        }
        QByteArray bytes;
        m_api.GetRegisterData(QLatin1String(item.type->name), item.start, item.station, bytes,
                              item.HostCount());
        const QVector<std::uint32_t> elementValues
            = ElementValues(item, bytes, options.multiStation);
        for (int i = 0; i < elementValues.size(); ++i)
            values.insert(item.ElementName(i), static_cast<double>(elementValues.at(i)));
    }
    // The time the recorded session had reached there, as the live scan lines give it.
    const QDateTime started = QDateTime::fromString(m_session.started, Qt::ISODateWithMs);
    QJsonObject out { { QStringLiteral("transactions"), m_summary.transactions },
                      { QStringLiteral("us"), m_lastUs },
                      { QStringLiteral("values"), values } };
    if (started.isValid())
        out.insert(QStringLiteral("time"),
                   started.addMSecs(m_lastUs / 1000).toLocalTime().toString(Qt::ISODateWithMs));
    if (!problems.isEmpty())
        out.insert(QStringLiteral("problems"), problems);
    return out;
}
