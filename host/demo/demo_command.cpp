// host/demo/ holds dvp demo alone; no other folder includes it.

#include "host/commands.h"

#include "host/cli/console.h"
#include "host/cli/help_text.h"
#include "host/driver/driver_api.h"
#include "host/poll/poll_options.h"
#include "host/poll/poll_runner.h"
#include "host/record/session_recorder.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QProcess>
#include <cstdio>

namespace {

constexpr int kSimStartMs = 10000;

// The screen list of the demo: every register type, octal X, ranges across M1536 and D4096,
// the 32-bit counters, and values with a visible signed reading.
const char *const kDemoItems[] = { "X0:16", "Y0:8",   "M1532:8", "S0:4",  "T0:4", "C0:4",
                                   "D0:2",  "D100:4", "D4094:4", "TV0:2", "CV5",  "32CV200:2" };

const char *const kDemoPresets[]
    = { "X5=1",       "X17=1",      "M1534=1",   "M1536=1",    "S1=1",
        "T2=1",       "C3=1",       "D100=1234", "D101=65524", "D103=0x7FFF",
        "D4095=4095", "D4096=4096", "TV0=300",   "CV5=42",     "32CV201=100000" };

// The faults of --faults: a few percent of each.
const char *const kDemoFaults[]
    = { "--drop",      "0.03", "--corrupt", "0.03", "--truncate", "0.02", "--wrong-station", "0.02",
        "--exception", "0.02", "--late",    "0.02", "--late-ms",  "300" };

// The simulator's line: a pseudo-terminal where the system has one; on Windows the loopback,
// polled as a serial device server is, so the demo needs nothing attached either way.
QStringList SimulatorLine()
{
#ifdef Q_OS_UNIX
    return { QStringLiteral("--pty") };
#else
    return { QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:0") };
#endif
}

void StopSimulator(QProcess &sim)
{
    if (sim.state() == QProcess::NotRunning)
        return;
#ifdef Q_OS_UNIX
    sim.terminate();
    if (sim.waitForFinished(3000))
        return;
#endif
    // A Windows console program has no window to take terminate()'s WM_CLOSE; the simulator
    // keeps nothing that a kill would lose.
    sim.kill();
    sim.waitForFinished(1000);
}

} // namespace

int RunDemo(const QStringList &args)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral(
            "Runs the simulated DVP PLC on %1 (dvp sim %2 --live --pace 115200) "
            "and polls a sample screen list through the driver: every register type, octal X, "
            "ranges across M1536 and D4096, 32-bit counters. While it runs it writes D102 and asks "
            "for a one-shot read of X0:16; it ends with the summary.\n\n"
            "Output as dvp poll's: on a terminal a live table; off a terminal a line a second, the "
            "last scan at the end; --json gives every scan.\n\n"
            "Exit codes: 0 every item read and every write and one-shot read served; 1 anything "
            "given up (expected with --faults), an item never read, the line lost, or answers "
            "out of turn; 2 a usage "
            "error, "
            "or the simulator or the driver could not start.")
#ifdef Q_OS_UNIX
            .arg(QStringLiteral("a pseudo-terminal"), SimulatorLine().join(QLatin1Char(' '))));
#else
            .arg(QStringLiteral("the loopback, polled through tcp://"),
                 SimulatorLine().join(QLatin1Char(' '))));
#endif
    parser.addHelpOption();
    AddPollOptions(parser, true);
    AddRecordOptions(parser);
    parser.addOption({ QStringLiteral("faults"),
                       QStringLiteral("a few percent of every fault of the simulator, so retries "
                                      "and give-ups show (default off)") });
    const QString command = args.value(0);
    if (!parser.parse(args))
        return UsageError(command, parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(qPrintable(SubcommandHelp(parser, args.value(0))), stdout);
        return 0;
    }
    if (!parser.positionalArguments().isEmpty())
        return UsageError(command, QStringLiteral("takes no items (dvp poll polls your own)"));
    PollOptions options;
    QString error;
    if (!ReadPollOptions(parser, &options, &error, true))
        return UsageError(command, error);
    if (options.seconds <= 0)
        options.seconds = 10;
    options.settings.line.baud = 115200;
    options.settings.timeoutMs = 200;
    // With faults, one repeat only, so that a give-up shows within the run too.
    if (parser.isSet(QStringLiteral("faults")))
        options.settings.retries = 1;
    // Polled at full speed everywhere; off a terminal the lines come once a second, as dvp
    // poll's do, and --json gives every scan.
    options.everyScan = options.output != OutputMode::Auto;
    for (const char *item : kDemoItems)
        options.itemTexts << QLatin1String(item);
    options.writeTexts << QStringLiteral("D102=4321");
    options.readOnceTexts << QStringLiteral("X0:16");

    DriverApi api;
    if (!PreparePolling(&options, &api, command))
        return 2;
    SessionRecorder recorder; // outlives the session: its end line follows the last exchange
    PollRunHooks hooks;
    if (!SetUpRecording(parser, api, &recorder, &hooks, &error))
        return UsageError(command, error);
    // While it runs: the write after 3 s, the one-shot read after 5 s (scaled to short runs).
    const int runMs = static_cast<int>(options.seconds * 1000);
    for (TimedRequest &r : options.requests)
        r.atMs = r.isWrite ? std::min(3000, runMs * 3 / 10) : std::min(5000, runMs / 2);

    const QStringList simLine = SimulatorLine();
    QStringList simArgs = QStringList { QStringLiteral("sim") } + simLine
        + QStringList { QStringLiteral("--live"), QStringLiteral("--pace"),
                        QStringLiteral("115200") };
    for (const char *preset : kDemoPresets)
        simArgs << QStringLiteral("--set") << QLatin1String(preset);
    if (parser.isSet(QStringLiteral("faults"))) {
        for (const char *fault : kDemoFaults)
            simArgs << QLatin1String(fault);
    }
    QProcess sim;
    // The simulator's own messages are shown only when it fails to start.
    sim.setProcessChannelMode(QProcess::SeparateChannels);
    sim.start(QCoreApplication::applicationFilePath(), simArgs);
    if (!sim.waitForStarted(kSimStartMs))
        return UsageError(command,
                          QStringLiteral("the simulator did not start: ") + sim.errorString());
    QByteArray first;
    while (!first.contains('\n') && sim.state() == QProcess::Running
           && sim.waitForReadyRead(kSimStartMs))
        first += sim.readAllStandardOutput();
    const QString device = QString::fromLocal8Bit(first.left(first.indexOf('\n'))).trimmed();
    if (device.isEmpty()) {
        PrintError(command,
                   QStringLiteral("the simulator gave no device: ")
                       + QString::fromLocal8Bit(sim.readAllStandardError()).trimmed());
        StopSimulator(sim);
        return 2;
    }
    options.settings.line.port = device;
    if (!options.quiet && options.output != OutputMode::Json) {
        std::printf("dvp demo: a simulated DVP PLC on %s (dvp sim %s --live --pace 115200%s), "
                    "polled for %g s; Ctrl-C stops\n",
                    qPrintable(device), qPrintable(simLine.join(QLatin1Char(' '))),
                    parser.isSet(QStringLiteral("faults")) ? " with faults" : "", options.seconds);
        std::fflush(stdout);
    }
    const int exitCode = RunPolling(options, api, command, hooks);
    StopSimulator(sim);
    return exitCode;
}
