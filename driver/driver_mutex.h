#ifndef DVP_DRIVER_DRIVER_MUTEX_H
#define DVP_DRIVER_DRIVER_MUTEX_H

// The driver's two locks: plain, non-recursive mutexes, taken with std::lock_guard.
//
// Every lock is held for a fraction of a microsecond (one decode, one screen read, one list
// append), so a thread that finds one taken is better off spinning a moment than sleeping: a
// futex sleep and wake-up costs ten times the wait. glibc's adaptive mutex spins briefly, then
// sleeps. ThreadSanitizer sees it as it sees every pthread mutex (Qt's own mutex waits in code
// it cannot see). Elsewhere std::mutex; MinGW's win32 thread model, the host's Windows
// toolchain, ships no std::mutex, and there QMutex does the same job.

#include <mutex>

#if defined(__GLIBC__)
#include <pthread.h>

class DriverMutex
{
public:
    DriverMutex()
    {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&m_mutex, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    ~DriverMutex() { pthread_mutex_destroy(&m_mutex); }
    DriverMutex(const DriverMutex &) = delete;
    DriverMutex &operator=(const DriverMutex &) = delete;

    void lock() { pthread_mutex_lock(&m_mutex); }
    void unlock() { pthread_mutex_unlock(&m_mutex); }
    bool try_lock() { return pthread_mutex_trylock(&m_mutex) == 0; }

private:
    pthread_mutex_t m_mutex;
};
#elif defined(_GLIBCXX_HAS_GTHREADS) || !defined(__GLIBCXX__)
using DriverMutex = std::mutex;
#else
#include <QMutex>
using DriverMutex = QMutex;
#endif

#endif // DVP_DRIVER_DRIVER_MUTEX_H
