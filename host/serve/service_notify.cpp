#include "host/serve/service_notify.h"

#ifdef DVP_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include <cstdint>

namespace {

void Notify(const QString &state)
{
#ifdef DVP_HAVE_SYSTEMD
    sd_notify(0, state.toUtf8().constData());
#else
    (void)state;
#endif
}

} // namespace

ServiceNotifier::ServiceNotifier()
{
#ifdef DVP_HAVE_SYSTEMD
    std::uint64_t us = 0;
    if (sd_watchdog_enabled(0, &us) > 0)
        m_watchdogMs = static_cast<int>(us / 1000);
#endif
}

void ServiceNotifier::Ready(const QString &status) const
{
    Notify(QStringLiteral("READY=1\nSTATUS=%1").arg(status));
}

void ServiceNotifier::Status(const QString &status) const
{
    Notify(QStringLiteral("STATUS=%1").arg(status));
}

void ServiceNotifier::WatchdogPing() const
{
    Notify(QStringLiteral("WATCHDOG=1"));
}

void ServiceNotifier::Reloading() const
{
    Notify(QStringLiteral("RELOADING=1"));
}

void ServiceNotifier::Stopping() const
{
    Notify(QStringLiteral("STOPPING=1\nSTATUS=stopping"));
}

