#include "host/serve/write_log.h"

#include "host/cli/journal.h"

#include <QCommandLineParser>
#include <QDateTime>

void AddWriteLogOptions(QCommandLineParser &parser)
{
    parser.addOption(QCommandLineOption(
        { QStringLiteral("write-log") },
        QStringLiteral("every write from every front end, once settled, as a JSON line of FILE: "
                       "time, origin (front end and client), item, value, outcome; rotated as "
                       "recordings are (FILE.1, ...), the last 5 parts kept"),
        QStringLiteral("FILE")));
    parser.addOption(QCommandLineOption(
        { QStringLiteral("write-log-max-mb") },
        QStringLiteral("size of one part of the write log before the next starts (default 10)"),
        QStringLiteral("N")));
}

bool ReadWriteLogOptions(const QCommandLineParser &parser, WriteLogOptions *options, QString *error)
{
    options->path = parser.value(QStringLiteral("write-log"));
    if (!parser.isSet(QStringLiteral("write-log-max-mb")))
        return true;
    bool ok = false;
    const int mb = parser.value(QStringLiteral("write-log-max-mb")).toInt(&ok);
    if (!ok || mb < 1 || mb > 4096) {
        *error = QStringLiteral("--write-log-max-mb %1: expected a whole number 1..4096")
                     .arg(parser.value(QStringLiteral("write-log-max-mb")));
        return false;
    }
    if (options->path.isEmpty()) {
        *error = QStringLiteral("--write-log-max-mb is for --write-log FILE: give it too");
        return false;
    }
    options->maxBytes = qint64(mb) * 1024 * 1024;
    return true;
}

bool WriteLog::Open(const WriteLogOptions &options, QString *error)
{
    if (options.path.isEmpty())
        return true;
    QJsonObject head;
    head.insert(QStringLiteral("write_log"), 1);
    head.insert(QStringLiteral("started"),
                QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    if (!m_file.Open(options.path, head, options.maxBytes, options.keepParts, error)) {
        *error = QStringLiteral("--write-log %1: %2").arg(options.path, *error);
        return false;
    }
    return true;
}

void WriteLog::Close()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_file.IsOpen())
        m_file.Close();
}

void WriteLog::OnRequestSettled(const HostRequest &request)
{
    if (request.kind != HostRequest::Write)
        return;
    const QString origin = request.origin.isEmpty() ? QStringLiteral("dvp") : request.origin;
    const QString outcome = RequestOutcomeText(request);
    QJsonObject line;
    line.insert(QStringLiteral("time"),
                QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    line.insert(QStringLiteral("origin"), origin);
    line.insert(QStringLiteral("item"), request.item);
    line.insert(QStringLiteral("value"), request.valueText);
    line.insert(QStringLiteral("status"), QLatin1String(RequestStatusName(request.status)));
    line.insert(QStringLiteral("outcome"), outcome);
    line.insert(QStringLiteral("id"), request.id);
    std::lock_guard<std::mutex> lock(m_mutex);
    JournalLine(JournalPriority::Event,
                QStringLiteral("dvp serve: write %1=%2 from %3: %4")
                    .arg(request.item, request.valueText, origin, outcome));
    m_recent.push_back(line);
    while (m_recent.size() > static_cast<std::size_t>(kRecent))
        m_recent.pop_front();
    if (m_file.IsOpen()) {
        if (m_file.PartFull()) {
            QJsonObject head;
            head.insert(QStringLiteral("write_log"), 1);
            m_file.StartPart(head);
        }
        m_file.Write(line);
    }
}

QJsonArray WriteLog::Recent() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QJsonArray recent;
    for (const QJsonObject &o : m_recent)
        recent.append(o);
    return recent;
}
