#include "host/commands.h"

#include "host/cli/console.h"
#include "host/cli/help_text.h"
#include "host/driver/driver_api.h"
#include "host/poll/poll_options.h"
#include "host/poll/poll_runner.h"
#include "host/record/session_recorder.h"

#include <QCommandLineParser>
#include <cstdio>

int RunPoll(const QStringList &args)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Polls a Delta DVP PLC through the driver library, as an HMI runtime does: the driver "
        "plans the reads and checks every answer; a screen thread shows the values.\n\n"
        "Items as written on the PLC: D100, D100:8 (8 elements), X17 (octal), M1536:16, TV0, "
        "CV5, 32CV200, and with --multi-station 2/D100.\n\n"
        "Output: on a terminal a live table, redrawn in place; off a terminal (a pipe, a file) a "
        "line a second, the newest scan then and the last scan at the end, or every scan when "
        "-l is given (-l 0: every scan at the line's speed); --json and --csv give every scan "
        "wherever they go. A value never read shows as -- (null in JSON).\n\n"
        "Exit codes: 0 every item read and every write and one-shot read served; 1 anything "
        "given up, refused or still pending, an item never read, the line lost, or answers out of "
        "turn (the values cannot be trusted); 2 a usage "
        "error, or the driver or the port could not be used."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("items"), QStringLiteral("the items to poll"),
                                 QStringLiteral("ITEM..."));
    AddPollOptions(parser);
    AddRecordOptions(parser);
    const QString command = args.value(0);
    if (!parser.parse(args))
        return UsageError(command, parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(qPrintable(SubcommandHelp(parser, args.value(0))), stdout);
        return 0;
    }
    PollOptions options;
    QString error;
    if (!ReadPollOptions(parser, &options, &error))
        return UsageError(command, error);
    DriverApi api;
    if (!PreparePolling(&options, &api, command))
        return 2;
    SessionRecorder recorder; // outlives the session: its end line follows the last exchange
    PollRunHooks hooks;
    if (!SetUpRecording(parser, api, &recorder, &hooks, &error))
        return UsageError(command, error);
    return RunPolling(options, api, command, hooks);
}
