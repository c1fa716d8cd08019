#include "host/serve/reload_signal.h"

#ifdef Q_OS_UNIX
#include <QSocketNotifier>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

std::atomic<int> g_reloadPipe { -1 };

void OnReloadSignal(int)
{
    const char byte = 1;
    const int fd = g_reloadPipe.load();
    // A full pipe already holds a wake-up.
    if (fd >= 0 && ::write(fd, &byte, 1) < 0)
        return;
}

} // namespace

ReloadSignal::ReloadSignal(std::function<void()> onReload)
    : m_onReload(std::move(onReload))
{
    if (::pipe(m_pipe) != 0)
        return;
    ::fcntl(m_pipe[0], F_SETFL, O_NONBLOCK);
    ::fcntl(m_pipe[1], F_SETFL, O_NONBLOCK);
    g_reloadPipe = m_pipe[1];
    auto *notifier = new QSocketNotifier(m_pipe[0], QSocketNotifier::Read, this);
    QObject::connect(notifier, &QSocketNotifier::activated, this, [this] {
        char bytes[16];
        while (::read(m_pipe[0], bytes, sizeof bytes) > 0) { }
        m_onReload();
    });
    struct sigaction action = {};
    action.sa_handler = OnReloadSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &action, nullptr);
}

ReloadSignal::~ReloadSignal()
{
    signal(SIGHUP, SIG_DFL);
    g_reloadPipe = -1;
    if (m_pipe[0] >= 0) {
        ::close(m_pipe[0]);
        ::close(m_pipe[1]);
    }
}

#else

ReloadSignal::ReloadSignal(std::function<void()> onReload)
    : m_onReload(std::move(onReload))
{
}

ReloadSignal::~ReloadSignal() = default;

#endif
