#include "sim_line.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int kStartMs = 20000;
constexpr int kStopMs = 20000;

void MakeRaw(int fd)
{
    termios raw {};
    if (::tcgetattr(fd, &raw) == 0) {
        ::cfmakeraw(&raw);
        ::tcsetattr(fd, TCSANOW, &raw);
    }
}

} // namespace

void EnsureApplication()
{
    static int argc = 1;
    static char name[] = "simcmd_tests";
    static char *argv[] = { name, nullptr };
    static QCoreApplication application(argc, argv);
}

SimChild::SimChild()
{
    EnsureApplication();
    m_process.setProgram(QStringLiteral(DVP_EXECUTABLE));
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
}

SimChild::~SimChild()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(kStopMs);
    }
}

bool SimChild::Start(const QStringList &args)
{
    m_process.setArguments(QStringList { QStringLiteral("sim") } + args);
    m_process.start();
    if (!m_process.waitForStarted(kStartMs))
        return false;
    QElapsedTimer clock;
    clock.start();
    while (!m_process.canReadLine() && clock.elapsed() < kStartMs
           && m_process.state() == QProcess::Running)
        m_process.waitForReadyRead(100);
    if (!m_process.canReadLine())
        return false;
    m_firstLine = QString::fromLocal8Bit(m_process.readLine()).trimmed();
    return !m_firstLine.isEmpty();
}

int SimChild::Stop(int signal)
{
    ::kill(pid_t(m_process.processId()), signal);
    if (!m_process.waitForFinished(kStopMs) || m_process.exitStatus() != QProcess::NormalExit)
        return -1;
    return m_process.exitCode();
}

int SimChild::WaitForExit()
{
    if (!m_process.waitForFinished(kStopMs) || m_process.exitStatus() != QProcess::NormalExit)
        return -1;
    return m_process.exitCode();
}

int SimChild::RunToEnd(const QStringList &args, QString *stderrText)
{
    EnsureApplication();
    QProcess process;
    process.start(QStringLiteral(DVP_EXECUTABLE), QStringList { QStringLiteral("sim") } + args);
    if (!process.waitForFinished(kStartMs)) {
        process.kill();
        process.waitForFinished(kStopMs);
        return -1;
    }
    *stderrText = QString::fromLocal8Bit(process.readAllStandardError());
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

PtyEnd::PtyEnd(const QString &device)
{
    m_fd = ::open(device.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_fd >= 0)
        MakeRaw(m_fd);
}

PtyEnd PtyEnd::NewPair()
{
    PtyEnd end;
    end.m_fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    // not inherited by the simulator, so closing it here is a hang-up there
    if (end.m_fd >= 0)
        ::fcntl(end.m_fd, F_SETFD, FD_CLOEXEC);
    if (end.m_fd < 0 || ::grantpt(end.m_fd) != 0 || ::unlockpt(end.m_fd) != 0) {
        end.Close();
        return end;
    }
    char name[128] = {};
    ::ptsname_r(end.m_fd, name, sizeof name);
    end.m_slavePath = QString::fromLocal8Bit(name);
    return end;
}

PtyEnd::PtyEnd(PtyEnd &&other) noexcept
    : m_fd(other.m_fd)
    , m_slavePath(other.m_slavePath)
{
    other.m_fd = -1;
}

PtyEnd::~PtyEnd()
{
    Close();
}

void PtyEnd::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

void PtyEnd::Send(const QByteArray &bytes)
{
    int sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::write(m_fd, bytes.constData() + sent, size_t(bytes.size() - sent));
        if (n > 0) {
            sent += int(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return;
        } else {
            pollfd p { m_fd, POLLOUT, 0 };
            ::poll(&p, 1, 100);
        }
    }
}

QByteArray PtyEnd::ReadLines(int lines, int timeoutMs)
{
    QByteArray got;
    QElapsedTimer clock;
    clock.start();
    while (got.count('\n') < lines && clock.elapsed() < timeoutMs) {
        pollfd p { m_fd, POLLIN, 0 };
        if (::poll(&p, 1, 50) <= 0)
            continue;
        char c;
        // one character at a time, so nothing after the wanted line is taken
        while (got.count('\n') < lines && ::read(m_fd, &c, 1) == 1)
            got.append(c);
    }
    return got;
}

QByteArray PtyEnd::ReadChars(int count, int timeoutMs)
{
    QByteArray got;
    QElapsedTimer clock;
    clock.start();
    while (got.size() < count && clock.elapsed() < timeoutMs) {
        pollfd p { m_fd, POLLIN, 0 };
        if (::poll(&p, 1, 50) <= 0)
            continue;
        char buffer[256];
        const ssize_t n
            = ::read(m_fd, buffer, size_t(std::min<int>(count - got.size(), sizeof buffer)));
        if (n > 0)
            got.append(buffer, int(n));
    }
    return got;
}

QByteArray PtyEnd::ReadFor(int ms)
{
    QByteArray got;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        pollfd p { m_fd, POLLIN, 0 };
        if (::poll(&p, 1, 20) <= 0)
            continue;
        char buffer[256];
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n > 0)
            got.append(buffer, int(n));
    }
    return got;
}
