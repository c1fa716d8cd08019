#include "host/record/session_recorder.h"

#include "host/driver/driver_api.h"
#include "host/poll/poll_runner.h"
#include "host/record/recording_format.h"

#include <QCommandLineParser>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

namespace {

QJsonObject LineToJson(const PollSettings &settings)
{
    const LineSettings &line = settings.line;
    return QJsonObject {
        { QStringLiteral("port"), line.port },
        { QStringLiteral("baud"), line.baud },
        { QStringLiteral("dataBits"), line.dataBits },
        { QStringLiteral("parity"), QString(QLatin1Char(line.parity)) },
        { QStringLiteral("stopBits"), line.stopBits },
        { QStringLiteral("localEcho"), line.localEcho },
        { QStringLiteral("timeoutMs"), settings.timeoutMs },
        { QStringLiteral("scanDelayMs"), settings.scanDelayMs },
        { QStringLiteral("describe"), settings.Describe() },
    };
}

QJsonArray ItemsToJson(const QStringList &texts, const QList<ReadItem> &readItems)
{
    QJsonArray items;
    for (int i = 0; i < readItems.size(); ++i)
        items.append(ReadItemToJson(texts.value(i), readItems.at(i)));
    return items;
}

QJsonObject Event(const char *type, qint64 tx, Micros us)
{
    return QJsonObject { { QStringLiteral("type"), QLatin1String(type) },
                         { QStringLiteral("tx"), tx },
                         { QStringLiteral("t"), us } };
}

QJsonObject Event(const char *type, qint64 tx, const HostEvent &e)
{
    QJsonObject line = Event(type, tx, e.us);
    line.insert(QStringLiteral("polls"), e.polls);
    return line;
}

} // namespace

SessionRecorder::~SessionRecorder()
{
    Close();
}

bool SessionRecorder::Create(const RecordOptions &options, QString *error)
{
    m_options = options;
    QFile file(options.path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *error = QStringLiteral("cannot write the recording %1: %2")
                     .arg(options.path, file.errorString());
        return false;
    }
    return true;
}

QJsonObject SessionRecorder::SessionLine(const QStringList &texts,
                                         const QList<ReadItem> &items) const
{
    const QFileInfo driver(m_api->FileName());
    return QJsonObject {
        { QStringLiteral("type"), QStringLiteral("session") },
        { QStringLiteral("format"), kRecordingFormat },
        { QStringLiteral("started"), m_started },
        { QStringLiteral("driver"),
          QJsonObject { { QStringLiteral("file"), driver.absoluteFilePath() },
                        { QStringLiteral("size"), driver.size() } } },
        { QStringLiteral("comInfo"), ComInfoToJson(m_session->HostRecord()) },
        { QStringLiteral("callbackContext"), 0 },
        { QStringLiteral("line"), LineToJson(m_session->Settings()) },
        { QStringLiteral("items"), ItemsToJson(texts, items) },
    };
}

bool SessionRecorder::Begin(PollSession &session, const DriverApi &api, QString *error)
{
    m_session = &session;
    m_api = &api;
    m_started = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    QStringList texts;
    QList<Item> items;
    const Snapshot snapshot = session.TakeSnapshot();
    for (const ItemSnapshot &is : snapshot.items) {
        items.append(is.item);
        texts.append(is.item.text);
    }
    QJsonObject line = SessionLine(texts, ToReadItems(items));
    line.insert(QStringLiteral("firstTx"), 1);
    line.insert(QStringLiteral("firstPoll"), 0);
    m_transactions = 0;
    m_recorded = 0;
    m_failed = false;
    m_rotating = false;
    if (!m_writer.Open(m_options.path, line, m_options.maxBytes, m_options.keepParts, error))
        return false;
    session.AddObserver(this);
    return true;
}

QList<Item> SessionRecorder::PolledItems() const
{
    // The items of the last rebuild, as written, read again through the driver's address
    // services (which any thread may call).
    const PollSettings &settings = m_session->Settings();
    ItemOptions options;
    options.multiStation = settings.multiStation;
    options.defaultStation = settings.station;
    QList<Item> items;
    for (const QString &text : m_itemTexts) {
        Item item;
        QString error;
        if (ParseItem(*m_api, text, options, &item, &error))
            items.append(item);
    }
    return items;
}

void SessionRecorder::StartPart(const HostEvent &rebuild)
{
    // Read on the poll thread, where the driver writes its status fields.
    QJsonObject line = SessionLine(rebuild.items, rebuild.readItems);
    line.insert(QStringLiteral("firstTx"), m_transactions + 1);
    line.insert(QStringLiteral("firstPoll"), rebuild.polls);
    line.insert(QStringLiteral("standalone"), true);
    if (!m_failed && !m_writer.StartPart(line)) {
        m_failed = true;
        QTextStream(stderr) << "dvp: recording stopped: " << m_writer.Error() << '\n';
    }
}

void SessionRecorder::Close()
{
    if (m_writer.IsOpen())
        Write(Event("end", m_transactions, m_lastUs));
    m_writer.Close();
}

void SessionRecorder::Write(const QJsonObject &line)
{
    if (m_failed)
        return;
    if (!m_writer.Write(line)) {
        m_failed = true;
        // Told at once: on site nobody may look at the summary for hours.
        QTextStream(stderr) << "dvp: recording stopped: " << m_writer.Error() << '\n';
    }
}

void SessionRecorder::OnTransaction(const Transaction &t)
{
    m_lastUs = t.sentUs + t.answerUs;
    QJsonObject line {
        { QStringLiteral("type"), QStringLiteral("tx") },
        { QStringLiteral("n"), m_transactions + 1 },
        { QStringLiteral("poll"), t.poll },
        { QStringLiteral("t"), t.sentUs },
        { QStringLiteral("request"), BytesToRecordText(t.request) },
        { QStringLiteral("answer"), BytesToRecordText(t.answer) },
        { QStringLiteral("us"), t.answerUs },
        { QStringLiteral("replyLength"), t.replyLength },
        { QStringLiteral("result"), t.result },
    };
    if (t.staleDiscarded)
        line.insert(QStringLiteral("stale"), t.staleDiscarded);
    if (t.timedOut)
        line.insert(QStringLiteral("timedOut"), true);
    if (!t.echo.isEmpty())
        line.insert(QStringLiteral("echo"), BytesToRecordText(t.echo));
    if (t.echoMismatch)
        line.insert(QStringLiteral("echoMismatch"), true);
    Write(line);
    ++m_transactions;
    if (!m_failed)
        m_recorded = m_transactions;
    const bool cyclic = t.var.operation == 0 && t.var.ownerId == 0 && t.var.itemId == -1;
    if (!m_rotating && !m_failed && m_writer.PartFull() && t.result == 1 && t.lastOfVariable
        && cyclic && m_session->RequestsSettled()) {
        // The rebuild is performed before the next request; its event starts the new part.
        m_rotating = true;
        m_session->Rebuild(PolledItems());
    }
}

void SessionRecorder::OnHostEvent(const HostEvent &e)
{
    m_lastUs = e.us;
    QJsonObject line;
    switch (e.kind) {
    case HostEventKind::WriteQueued:
        line = Event("write", m_transactions, e);
        line.insert(QStringLiteral("regType"), e.regType);
        line.insert(QStringLiteral("address"), e.address);
        line.insert(QStringLiteral("station"), e.station);
        line.insert(QStringLiteral("count"), e.count);
        line.insert(QStringLiteral("data"), QString::fromLatin1(e.data.toHex()));
        line.insert(QStringLiteral("item"), e.item);
        line.insert(QStringLiteral("value"), e.valueText);
        line.insert(QStringLiteral("owner"), e.ownerId);
        line.insert(QStringLiteral("itemId"), e.itemId);
        line.insert(QStringLiteral("request"), e.requestId);
        line.insert(QStringLiteral("result"), e.result);
        break;
    case HostEventKind::ReadOnceQueued:
        line = Event("readOnce", m_transactions, e);
        line.insert(QStringLiteral("var"), VarInfoToJson(e.var));
        line.insert(QStringLiteral("item"), e.item);
        line.insert(QStringLiteral("request"), e.requestId);
        line.insert(QStringLiteral("result"), e.result);
        break;
    case HostEventKind::Callback:
        line = Event("callback", m_transactions, e);
        line.insert(QStringLiteral("tag"), e.tag);
        line.insert(QStringLiteral("owner"), e.ownerId);
        line.insert(QStringLiteral("itemId"), e.itemId);
        line.insert(QStringLiteral("status"), e.status);
        if (!e.item.isEmpty())
            line.insert(QStringLiteral("item"), e.item);
        break;
    case HostEventKind::ReadListRebuilt:
        m_itemTexts = e.items;
        if (m_rotating) {
            m_rotating = false;
            StartPart(e);
        }
        line = Event("rebuild", m_transactions, e);
        line.insert(QStringLiteral("items"), ItemsToJson(e.items, e.readItems));
        line.insert(QStringLiteral("result"), e.result);
        line.insert(QStringLiteral("blockSize"), e.blockSize);
        break;
    case HostEventKind::LineLost:
        line = Event("lineLost", m_transactions, e);
        line.insert(QStringLiteral("message"), e.message);
        break;
    case HostEventKind::LineBack:
        line = Event("lineBack", m_transactions, e);
        line.insert(QStringLiteral("message"), e.message);
        break;
    }
    Write(line);
}

void AddRecordOptions(QCommandLineParser &parser)
{
    parser.addOption(QCommandLineOption(
        QStringLiteral("record"),
        QStringLiteral("Record the session as JSON Lines into FILE, for `dvp replay` (default: "
                       "no recording). A recording that cannot start is a usage error (exit 2); "
                       "one that stops on the way makes the run exit 1."),
        QStringLiteral("FILE")));
    parser.addOption(QCommandLineOption(
        QStringLiteral("record-max-mb"),
        QStringLiteral("Cut the recording into parts of about N MB: FILE, FILE.1, FILE.2, ... "
                       "(default: 0, one file)."),
        QStringLiteral("N"), QStringLiteral("0")));
    parser.addOption(QCommandLineOption(
        QStringLiteral("record-keep"),
        QStringLiteral("With --record-max-mb, keep only the last N parts on disk, deleting older "
                       "ones; each part replays on its own (default: 0, keep every part)."),
        QStringLiteral("N"), QStringLiteral("0")));
}

bool ReadRecordOptions(const QCommandLineParser &parser, RecordOptions *options, QString *error)
{
    options->path = parser.value(QStringLiteral("record"));
    for (const char *option : { "record-max-mb", "record-keep" }) {
        if (options->path.isEmpty() && parser.isSet(QLatin1String(option))) {
            *error = QStringLiteral("--%1 needs --record FILE").arg(QLatin1String(option));
            return false;
        }
    }
    bool ok = false;
    const double mb = parser.value(QStringLiteral("record-max-mb")).toDouble(&ok);
    if (!ok || mb < 0) {
        *error = QStringLiteral("--record-max-mb wants a size in MB, not '%1'")
                     .arg(parser.value(QStringLiteral("record-max-mb")));
        return false;
    }
    options->maxBytes = static_cast<qint64>(mb * 1024 * 1024);
    const int keep = parser.value(QStringLiteral("record-keep")).toInt(&ok);
    if (!ok || keep < 0) {
        *error = QStringLiteral("--record-keep wants a number of parts, not '%1'")
                     .arg(parser.value(QStringLiteral("record-keep")));
        return false;
    }
    if (keep > 0 && options->maxBytes == 0) {
        *error = QStringLiteral("--record-keep needs --record-max-mb");
        return false;
    }
    options->keepParts = keep;
    return true;
}

bool SetUpRecording(const QCommandLineParser &parser, const DriverApi &api,
                    SessionRecorder *recorder, PollRunHooks *hooks, QString *error)
{
    RecordOptions options;
    if (!ReadRecordOptions(parser, &options, error))
        return false;
    if (options.path.isEmpty())
        return true;
    if (!recorder->Create(options, error))
        return false;
    // A recording that cannot start is a usage error before the line opens; one that stopped on
    // the way fails the run, though polling went on without it.
    hooks->beforeOpen = [recorder, &api](PollSession &session, QString *failure) {
        return recorder->Begin(session, api, failure);
    };
    hooks->afterStop = [recorder] {
        recorder->Close();
        if (recorder->Error().isEmpty())
            return true;
        QTextStream(stderr) << QStringLiteral("dvp: the recording stopped after transaction %1 "
                                              "of %2: %3\n")
                                   .arg(recorder->RecordedTransactions())
                                   .arg(recorder->Transactions())
                                   .arg(recorder->Error());
        return false;
    };
    return true;
}
