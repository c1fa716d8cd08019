#ifndef DVP_HOST_POLL_POLL_RUNNER_H
#define DVP_HOST_POLL_POLL_RUNNER_H

// The run of `dvp poll` (and `dvp demo`): load the driver, check the items through it, start a
// PollSession, show what it reads, perform the writes and one-shot reads, stop on --once,
// --scans, --seconds or Ctrl-C, and end with the summary and the exit code.

#include "host/poll/poll_options.h"

#include <QString>
#include <functional>

class DriverApi;
class PollSession;

// Other subcommands attach their own observers (record, the live page) here.
struct PollRunHooks
{
    std::function<void(PollSession &)> beforeStart;
    // After beforeStart, before the line opens: false with one line in *error ends the run as
    // a usage error (exit 2).
    std::function<bool(PollSession &, QString *error)> beforeOpen;
    // After the session stopped: false when an attached part failed on the way (and said so),
    // which makes the run exit 1.
    std::function<bool()> afterStop;
};

// Loads the driver of options->driverPath (or the default) and resolves the items. On failure
// prints one line to stderr and returns false.
bool PreparePolling(PollOptions *options, DriverApi *api, const QString &command);

// The exit code of a run that polled, from its session after Stop and its last snapshot: 0 when
// every item was read and every write and one-shot read served; 1 when anything was given up
// or refused, an item was never read, the line was lost, or answers came out of turn
// (stats.untrusted).
int PollExitCode(const PollSession &session, const Snapshot &last);

// Runs the session to its end; returns PollExitCode (1 also when a hook's afterStop failed), or
// 2 when the line would not open or a hook's beforeOpen refused the start.
int RunPolling(const PollOptions &options, DriverApi &api, const QString &command,
               const PollRunHooks &hooks = PollRunHooks());

#endif // DVP_HOST_POLL_POLL_RUNNER_H
