#include "host/poll/poll_runner.h"

#include "host/cli/console.h"
#include "host/cli/stop_signals.h"
#include "host/driver/driver_api.h"
#include "host/poll/poll_output.h"
#include "host/poll/poll_session.h"

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <cstdio>

namespace {

constexpr int kEndCheckMs = 20;

void Quit()
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), "quit", Qt::QueuedConnection);
}

} // namespace

bool PreparePolling(PollOptions *options, DriverApi *api, const QString &command)
{
    if (!api->Load(options->driverPath)) {
        PrintError(command, api->ErrorString());
        return false;
    }
    QString error;
    if (!ResolveItems(*api, options, &error)) {
        PrintError(command, error);
        return false;
    }
    return true;
}

int PollExitCode(const PollSession &session, const Snapshot &last)
{
    bool served = true;
    for (const HostRequest &r : session.Requests())
        served = served && r.Served();
    const bool sound = served && !session.AnythingFailed() && last.stats.linesLost == 0
        && !last.stats.untrusted && NeverReadItems(last).isEmpty();
    return sound ? 0 : 1;
}

int RunPolling(const PollOptions &options, DriverApi &api, const QString &command,
               const PollRunHooks &hooks)
{
    PollSettings settings = options.settings;
    settings.maxScans = options.scans;
    PollSession session(api, settings);
    session.SetItems(options.items);
    const bool table = options.output == OutputMode::Auto && !options.trace && StdoutIsTerminal();
    PollOutput output(options, session, table);
    session.AddObserver(&output);
    if (hooks.beforeStart)
        hooks.beforeStart(session);
    QString error;
    if (hooks.beforeOpen && !hooks.beforeOpen(session, &error)) {
        PrintError(command, error);
        return 2;
    }

    // The end of a counted run is seen on the screen thread, with the scan it waited for.
    const qint64 target = options.scans;
    const bool pollsItems = !options.items.isEmpty();
    // Set on the screen thread, seen by the main thread's check below: the end is decided
    // without posting events across threads.
    std::atomic_bool done { false };
    session.SetSnapshotHandler([&](const Snapshot &s) {
        const bool scansDone = target > 0 && s.scanEnd && s.scan >= target;
        if (!(scansDone && s.scan > target))
            output.ShowSnapshot(s);
        if (scansDone && session.RequestsSettled()) {
            output.Close();
            done = true;
        }
    });

    // Requests of the start are queued before the first scan, so writes reach the PLC first.
    for (const TimedRequest &r : options.requests) {
        const auto queue = [&session, r] {
            if (r.isWrite)
                session.QueueWrite(r.write);
            else
                session.QueueReadOnce(r.item);
        };
        if (r.atMs <= 0)
            queue();
        else
            QTimer::singleShot(r.atMs, QCoreApplication::instance(), queue);
    }
    output.Begin();
    if (!session.Start(&error)) {
        PrintError(command, error);
        return 2;
    }
    if (options.seconds > 0)
        QTimer::singleShot(static_cast<int>(options.seconds * 1000), QCoreApplication::instance(),
                           &Quit);
    // The end of a counted run, and without items the end once every request was answered.
    QTimer endCheck;
    QObject::connect(&endCheck, &QTimer::timeout, [&] {
        if (!pollsItems && session.RequestsSettled()) {
            output.Close();
            done = true;
        }
        if (done)
            Quit();
    });
    endCheck.start(kEndCheckMs);
    StopSignals stopSignals([] { Quit(); });
    QCoreApplication::exec();
    output.Close();
    session.Stop();
    const bool hooksOk = !hooks.afterStop || hooks.afterStop();

    const Snapshot last = session.TakeSnapshot();
    // A part a hook attached (the recording) that failed on the way fails the run too.
    const int exitCode = hooksOk ? PollExitCode(session, last) : 1;
    output.End(last, exitCode);
    return exitCode;
}
