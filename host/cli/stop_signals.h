#ifndef DVP_HOST_CLI_STOP_SIGNALS_H
#define DVP_HOST_CLI_STOP_SIGNALS_H

// SIGINT and SIGTERM turned into a call on the event loop: the handler only writes a byte into a
// pipe that the loop watches, so nothing unsafe runs inside the handler. On Windows the same for
// the console's Ctrl-C, Ctrl-Break and close (SetConsoleCtrlHandler): the handler, on a thread
// of the system's, sets an event the loop waits on. Several instances may live at once; a
// signal reaches each of them.

#include <QObject>
#include <functional>

class StopSignals : public QObject
{
public:
    // Installs the handlers; `onStop` runs on the event loop once a signal came.
    explicit StopSignals(std::function<void()> onStop);
    ~StopSignals() override;

private:
    std::function<void()> m_onStop;
#ifdef Q_OS_WIN
    void *m_event = nullptr; // the HANDLE the console handler sets
    QObject *m_notifier = nullptr; // waits on it; gone before the handle is closed
#else
    int m_pipe[2] = { -1, -1 };
#endif
};

#endif // DVP_HOST_CLI_STOP_SIGNALS_H
