#ifndef DVP_HOST_POLL_SESSION_SYNC_H
#define DVP_HOST_POLL_SESSION_SYNC_H

// The poll session's mutex and condition: std::mutex and std::condition_variable, which
// ThreadSanitizer sees; under MinGW's win32 thread model, the Windows toolchain, which ships
// neither, QMutex and QWaitCondition. Taken with std::lock_guard and std::unique_lock.

#include <mutex>

#if defined(_GLIBCXX_HAS_GTHREADS) || !defined(__GLIBCXX__)
#include <chrono>
#include <condition_variable>

using SessionMutex = std::mutex;

class SessionCondition
{
public:
    // Waits until pred() holds or `ms` passed.
    template<typename Pred> void WaitFor(std::unique_lock<SessionMutex> &lock, int ms, Pred pred)
    {
        m_condition.wait_for(lock, std::chrono::milliseconds(ms), pred);
    }
    void NotifyAll() { m_condition.notify_all(); }

private:
    std::condition_variable m_condition;
};
#else
#include <QDeadlineTimer>
#include <QMutex>
#include <QWaitCondition>

using SessionMutex = QMutex;

class SessionCondition
{
public:
    template<typename Pred> void WaitFor(std::unique_lock<SessionMutex> &lock, int ms, Pred pred)
    {
        const QDeadlineTimer deadline(ms);
        while (!pred()) {
            if (!m_condition.wait(lock.mutex(), deadline))
                return;
        }
    }
    void NotifyAll() { m_condition.wakeAll(); }

private:
    QWaitCondition m_condition;
};
#endif

#endif // DVP_HOST_POLL_SESSION_SYNC_H
