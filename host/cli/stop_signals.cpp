#include "host/cli/stop_signals.h"

#include <atomic>
#include <csignal>

#ifdef Q_OS_UNIX
#include <QSocketNotifier>
#include <fcntl.h>
#include <unistd.h>
#else
#include <QWinEventNotifier>
#include <windows.h>
#endif

namespace {

#ifdef Q_OS_UNIX
// The write ends of the live instances' pipes, for the handler: a signal handler can reach
// nothing else. A few at most (a subcommand and the simulator it runs in-process).
constexpr int kMaxListeners = 8;
std::atomic<int> g_stopPipes[kMaxListeners] = {};

void OnStopSignal(int)
{
    const char byte = 1;
    for (const std::atomic<int> &pipe : g_stopPipes) {
        const int fd = pipe.load();
        // A full pipe already holds a wake-up: nothing more to do inside a handler.
        if (fd > 0 && ::write(fd, &byte, 1) < 0)
            continue;
    }
}
#else
// The events of the live instances, for the console handler.
constexpr int kMaxListeners = 8;
std::atomic<HANDLE> g_stopEvents[kMaxListeners] = {};
// A closed console window ends the process once the handler returns: it waits this long for
// the summary to be written and the process to end on its own.
constexpr DWORD kCloseGraceMs = 4000;

BOOL WINAPI OnConsoleControl(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
        for (const std::atomic<HANDLE> &stop : g_stopEvents) {
            if (const HANDLE handle = stop.load())
                SetEvent(handle);
        }
        if (event == CTRL_CLOSE_EVENT)
            Sleep(kCloseGraceMs);
        return TRUE;
    default:
        return FALSE; // logoff and shutdown: the system's default
    }
}
#endif

} // namespace

StopSignals::StopSignals(std::function<void()> onStop)
    : m_onStop(std::move(onStop))
{
#ifdef Q_OS_UNIX
    int fds[2];
    if (::pipe(fds) != 0)
        return;
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    for (std::atomic<int> &pipe : g_stopPipes) {
        int free = 0;
        if (pipe.compare_exchange_strong(free, fds[1]))
            break;
    }
    m_pipe[0] = fds[0];
    m_pipe[1] = fds[1];
    auto *notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, this);
    QObject::connect(notifier, &QSocketNotifier::activated, this, [this, notifier] {
        notifier->setEnabled(false);
        m_onStop();
    });
    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A TCP peer that went away must not end the simulator.
    std::signal(SIGPIPE, SIG_IGN);
#else
    const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!event)
        return;
    m_event = event;
    for (std::atomic<HANDLE> &stop : g_stopEvents) {
        HANDLE free = nullptr;
        if (stop.compare_exchange_strong(free, event))
            break;
    }
    auto *notifier = new QWinEventNotifier(event, this);
    m_notifier = notifier;
    QObject::connect(notifier, &QWinEventNotifier::activated, this, [this, notifier] {
        notifier->setEnabled(false);
        m_onStop();
    });
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
#endif
}

StopSignals::~StopSignals()
{
#ifdef Q_OS_UNIX
    bool last = true;
    for (std::atomic<int> &pipe : g_stopPipes) {
        int mine = m_pipe[1];
        pipe.compare_exchange_strong(mine, 0);
        last = last && pipe.load() == 0;
    }
    if (last) {
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
    }
    for (int fd : m_pipe) {
        if (fd >= 0)
            ::close(fd);
    }
#else
    if (!m_event)
        return;
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    delete m_notifier;
    for (std::atomic<HANDLE> &stop : g_stopEvents) {
        HANDLE mine = m_event;
        stop.compare_exchange_strong(mine, nullptr);
    }
    CloseHandle(m_event);
#endif
}
