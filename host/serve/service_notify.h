#ifndef DVP_HOST_SERVE_SERVICE_NOTIFY_H
#define DVP_HOST_SERVE_SERVICE_NOTIFY_H

// What dvp serve tells systemd when it runs as a unit (Type=notify): readiness, a status line,
// the watchdog's pings and the stop, through libsystemd's sd_notify. Outside systemd, and in a
// dvp built without libsystemd, every call does nothing.

#include "host/cli/journal.h"

#include <QString>

class ServiceNotifier
{
public:
    ServiceNotifier();

    // The period systemd's watchdog expects pings within (WatchdogSec=); 0 when none.
    int WatchdogMs() const { return m_watchdogMs; }

    void Ready(const QString &status) const;
    void Status(const QString &status) const;
    void WatchdogPing() const;
    void Reloading() const;
    void Stopping() const;

private:
    int m_watchdogMs = 0;
};

#endif // DVP_HOST_SERVE_SERVICE_NOTIFY_H
