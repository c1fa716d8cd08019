#ifndef DVP_DRIVER_DRIVER_MUTEX_H
#define DVP_DRIVER_DRIVER_MUTEX_H

// The driver's two locks: plain, non-recursive mutexes, taken with std::lock_guard.
//
// std::mutex wherever the C++ library has one, so that ThreadSanitizer sees every lock and
// unlock (Qt's own mutex waits in code it cannot see). MinGW's win32 thread model, the host's
// Windows toolchain, ships no std::mutex; there QMutex does the same job.

#include <mutex>

#if defined(_GLIBCXX_HAS_GTHREADS) || !defined(__GLIBCXX__)
using DriverMutex = std::mutex;
#else
#include <QMutex>
using DriverMutex = QMutex;
#endif

#endif // DVP_DRIVER_DRIVER_MUTEX_H
