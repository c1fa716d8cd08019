#include "sim_child.h"

namespace {
constexpr int kStartMs = 30000; // a loaded CI machine, a sanitizer build
constexpr int kEndMs = 10000;
} // namespace

SimChild::~SimChild()
{
    Terminate();
}

bool SimChild::Start(const QString &dvp, const QStringList &args, QString *error)
{
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(dvp, QStringList { QStringLiteral("sim") } + args);
    if (!m_process.waitForStarted(kStartMs)) {
        *error = QStringLiteral("cannot start %1 sim: %2").arg(dvp, m_process.errorString());
        return false;
    }
    while (!m_process.canReadLine() && m_process.waitForReadyRead(kStartMs)) { }
    m_device = QString::fromLocal8Bit(m_process.readLine()).trimmed();
    if (m_device.isEmpty()) {
        *error = QStringLiteral("%1 sim printed no device").arg(dvp);
        Kill();
        return false;
    }
    return true;
}

void SimChild::Terminate()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(kEndMs))
        Kill();
}

void SimChild::Kill()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.kill();
    m_process.waitForFinished(kEndMs);
}
