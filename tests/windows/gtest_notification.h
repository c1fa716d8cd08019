#ifndef DVP_TESTS_WINDOWS_GTEST_NOTIFICATION_H
#define DVP_TESTS_WINDOWS_GTEST_NOTIFICATION_H

// Forced into every GoogleTest translation unit of the i686 Windows build. MinGW's win32 thread
// model (g++ 12) has no std::mutex or std::condition_variable, which GoogleTest uses for one
// helper only, Notification; this one waits on an atomic flag instead. GoogleTest's own Mutex
// and thread-local storage use Win32 directly, so GoogleTest stays thread-safe.

#if defined(_WIN32) && defined(__cplusplus) && !defined(GTEST_HAS_NOTIFICATION_)
#define GTEST_HAS_NOTIFICATION_ 1

#include <atomic>

// kernel32's Sleep, declared as <windows.h> does, without pulling <windows.h> into every test.
extern "C" __declspec(dllimport) void __stdcall Sleep(unsigned long milliseconds);

namespace testing::internal {

// Lets a controller thread hold back the threads it starts until it notifies them.
class Notification
{
public:
    Notification() = default;
    Notification(const Notification &) = delete;
    Notification &operator=(const Notification &) = delete;

    void Notify() { m_notified.store(true, std::memory_order_release); }

    void WaitForNotification()
    {
        while (!m_notified.load(std::memory_order_acquire))
            Sleep(1);
    }

private:
    std::atomic<bool> m_notified { false };
};

} // namespace testing::internal

#endif

#endif // DVP_TESTS_WINDOWS_GTEST_NOTIFICATION_H
