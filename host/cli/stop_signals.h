#ifndef DVP_HOST_CLI_STOP_SIGNALS_H
#define DVP_HOST_CLI_STOP_SIGNALS_H

// SIGINT and SIGTERM (Ctrl-C on Windows) turned into a call on the event loop: the handler only
// writes a byte into a pipe that the loop watches, so nothing unsafe runs inside the handler.
// Several instances may live at once; a signal reaches each of them.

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
    int m_pipe[2] = { -1, -1 };
};

#endif // DVP_HOST_CLI_STOP_SIGNALS_H
