#include "dvp_process.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <signal.h>

namespace {

constexpr int kStartMs = 30000;

} // namespace

QString DvpPath()
{
    return QStringLiteral(DVP_EXE);
}

QString DriverPath()
{
    return QStringLiteral(DVP_LIBRARY_PATH);
}

QList<QJsonObject> DvpRun::JsonLines() const
{
    QList<QJsonObject> lines;
    for (const QString &line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8());
        if (doc.isObject())
            lines.append(doc.object());
    }
    return lines;
}

QList<QJsonObject> DvpRun::Scans() const
{
    QList<QJsonObject> scans;
    for (const QJsonObject &o : JsonLines()) {
        if (o.contains(QLatin1String("scan")))
            scans.append(o);
    }
    return scans;
}

QList<QJsonObject> DvpRun::Events(const QString &kind) const
{
    QList<QJsonObject> events;
    for (const QJsonObject &o : JsonLines()) {
        if (o.value(QLatin1String("event")).toString() == kind)
            events.append(o);
    }
    return events;
}

QJsonObject DvpRun::Summary() const
{
    for (const QJsonObject &o : JsonLines()) {
        if (o.contains(QLatin1String("summary")))
            return o.value(QLatin1String("summary")).toObject();
    }
    return QJsonObject();
}

QJsonObject DvpRun::LastValues() const
{
    const QList<QJsonObject> scans = Scans();
    return scans.isEmpty() ? QJsonObject() : scans.last().value(QLatin1String("values")).toObject();
}

QStringList DvpRun::ErrLines() const
{
    return err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

DvpRun RunDvp(const QStringList &args, int timeoutMs)
{
    QProcess p;
    p.start(DvpPath(), args);
    DvpRun run;
    if (!p.waitForStarted(kStartMs))
        return run;
    run.finished = p.waitForFinished(timeoutMs);
    if (!run.finished) {
        p.kill();
        p.waitForFinished(kStartMs);
    }
    run.exitCode = run.finished && p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    run.out = QString::fromUtf8(p.readAllStandardOutput());
    run.err = QString::fromUtf8(p.readAllStandardError());
    return run;
}

SimProcess::SimProcess(const QStringList &args)
    : m_process(std::make_unique<QProcess>())
{
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList all { QStringLiteral("sim") };
    if (!args.contains(QStringLiteral("--tcp")))
        all << QStringLiteral("--pty");
    m_process->start(DvpPath(), all + args);
    if (!m_process->waitForStarted(kStartMs)) {
        m_error = m_process->errorString();
        return;
    }
    QByteArray first;
    while (!first.contains('\n') && m_process->waitForReadyRead(kStartMs))
        first += m_process->readAllStandardOutput();
    m_device = QString::fromLocal8Bit(first.left(first.indexOf('\n'))).trimmed();
    if (m_device.isEmpty())
        m_error = QStringLiteral("dvp sim gave no device");
}

SimProcess::~SimProcess()
{
    Stop();
}

void SimProcess::Stop()
{
    if (!m_process || m_process->state() == QProcess::NotRunning)
        return;
    m_process->terminate();
    if (!m_process->waitForFinished(kStartMs)) {
        m_process->kill();
        m_process->waitForFinished(kStartMs);
    }
}

DvpProcess::DvpProcess(const QStringList &args)
    : m_process(std::make_unique<QProcess>())
{
    m_process->start(DvpPath(), args);
    m_process->waitForStarted(kStartMs);
}

DvpProcess::~DvpProcess()
{
    if (m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(kStartMs);
    }
}

bool DvpProcess::WaitForOutput(const QString &text, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!QString::fromUtf8(m_out).contains(text)) {
        const qint64 left = timeoutMs - timer.elapsed();
        if (left <= 0 || !m_process->waitForReadyRead(static_cast<int>(left)))
            return false;
        m_out += m_process->readAllStandardOutput();
    }
    return true;
}

void DvpProcess::Interrupt()
{
    ::kill(static_cast<pid_t>(m_process->processId()), SIGINT);
}

DvpRun DvpProcess::Finish(int timeoutMs)
{
    DvpRun run;
    run.finished = m_process->waitForFinished(timeoutMs);
    if (!run.finished) {
        m_process->kill();
        m_process->waitForFinished(kStartMs);
    }
    run.exitCode = run.finished && m_process->exitStatus() == QProcess::NormalExit
        ? m_process->exitCode()
        : -1;
    run.out = QString::fromUtf8(m_out + m_process->readAllStandardOutput());
    run.err = QString::fromUtf8(m_process->readAllStandardError());
    return run;
}
