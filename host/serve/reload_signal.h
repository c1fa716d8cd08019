#ifndef DVP_HOST_SERVE_RELOAD_SIGNAL_H
#define DVP_HOST_SERVE_RELOAD_SIGNAL_H

// SIGHUP turned into a call on the event loop (systemctl reload, kill -HUP): the handler only
// writes a byte into a pipe the loop watches. One instance at a time; nothing on Windows.

#include <QObject>
#include <functional>

class ReloadSignal : public QObject
{
public:
    explicit ReloadSignal(std::function<void()> onReload);
    ~ReloadSignal() override;

private:
    std::function<void()> m_onReload;
    int m_pipe[2] = { -1, -1 };
};

#endif // DVP_HOST_SERVE_RELOAD_SIGNAL_H
