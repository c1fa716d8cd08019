#ifndef DVP_HOST_POLL_SESSION_SYNC_H
#define DVP_HOST_POLL_SESSION_SYNC_H

// The poll session's screen thread, mutex and condition: std::thread, std::mutex and
// std::condition_variable, whose joins and waits ThreadSanitizer sees; under MinGW's win32
// thread model, the Windows toolchain, which ships none of them, QThread, QMutex and
// QWaitCondition. Locks are taken with std::lock_guard and std::unique_lock.

#include <functional>
#include <mutex>

#if defined(_GLIBCXX_HAS_GTHREADS) || !defined(__GLIBCXX__)
#include <chrono>
#include <condition_variable>
#include <thread>

using SessionMutex = std::mutex;

// A thread running one function from construction; Join waits for its end (the destructor
// too). For threads that need no Qt event dispatcher: Qt's serial port and socket do.
class SessionThread
{
public:
    explicit SessionThread(std::function<void()> body)
        : m_thread(std::move(body))
    {
    }
    ~SessionThread() { Join(); }
    SessionThread(const SessionThread &) = delete;
    SessionThread &operator=(const SessionThread &) = delete;
    void Join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::thread m_thread;
};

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
#include <QThread>
#include <QWaitCondition>

using SessionMutex = QMutex;

class SessionThread
{
public:
    explicit SessionThread(std::function<void()> body)
        : m_thread(std::move(body))
    {
        m_thread.start();
    }
    ~SessionThread() { Join(); }
    SessionThread(const SessionThread &) = delete;
    SessionThread &operator=(const SessionThread &) = delete;
    void Join() { m_thread.wait(); }

private:
    class Body : public QThread
    {
    public:
        explicit Body(std::function<void()> body)
            : m_body(std::move(body))
        {
        }

    protected:
        void run() override { m_body(); }

    private:
        std::function<void()> m_body;
    };
    Body m_thread;
};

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
