#include "host/bench/bench_child.h"

#include <QRegularExpression>
#include <chrono>

std::int64_t SteadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

BenchChild::~BenchChild()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool BenchChild::Start(const QString &program, const QStringList &args, const QString &pattern,
                       QString *match, QString *error)
{
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.start(program, args);
    if (!m_process.waitForStarted(10000)) {
        *error = QStringLiteral("cannot start %1: %2").arg(program, m_process.errorString());
        return false;
    }
    const QRegularExpression rx(pattern);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        while (m_process.canReadLine()) {
            const QString line = QString::fromLocal8Bit(m_process.readLine()).trimmed();
            const QRegularExpressionMatch m = rx.match(line);
            if (m.hasMatch()) {
                *match = m.captured(1);
                return true;
            }
        }
        if (m_process.state() == QProcess::NotRunning)
            break;
        m_process.waitForReadyRead(200);
    }
    *error = QStringLiteral("%1 %2 printed no line like %3: %4")
                 .arg(program, args.value(0), pattern,
                      QString::fromLocal8Bit(m_process.readAllStandardError()).trimmed());
    return false;
}
