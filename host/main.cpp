// dvp: polls a Delta DVP PLC through the driver library, simulates one, and tools around both.

#include "host/cli/console.h"
#include "host/commands.h"

#include <QCoreApplication>
#include <QTextStream>
#include <cstdio>

namespace {

struct Subcommand
{
    const char *name;
    int (*run)(const QStringList &args);
    const char *summary;
};

const Subcommand kSubcommands[] = {
    { "poll", RunPoll,
      "poll a PLC on a serial line (or a serial device server) through the driver" },
#ifndef Q_OS_WIN
    { "scan", RunScan, "find the PLCs on a serial line: baud rate, format and station" },
#endif
    { "ports", RunPorts, "list the serial ports present (after plugging in an adapter)" },
#ifdef Q_OS_WIN
    { "sim", RunSim, "a simulated DVP PLC on a serial port or a TCP port" },
#else
    { "sim", RunSim, "a simulated DVP PLC on a pseudo-terminal, a serial port or a TCP port" },
#endif
    { "demo", RunDemo, "the simulator and the poller together, on a sample screen list" },
    { "addr", RunAddr, "validate and convert a register address through the driver" },
    { "frame", RunFrame, "decode a Modbus ASCII request or answer and check its LRC" },
    { "replay", RunReplay, "replay a recorded line session against the driver, offline" },
    { "serve", RunServe, "poll as dvp poll does and serve a live page in the browser" },
#ifndef Q_OS_WIN
    { "bench", RunBench, "measure the driver and the host end to end against dvp sim" },
#endif
    { "version", RunVersion, "dvp's version, the driver library it loads and Qt's (--json)" },
};

// Why a subcommand of dvp on other systems is not in this build; nullptr for any other name.
const char *MissingReason(const QString &name)
{
#ifdef Q_OS_WIN
    if (name == QLatin1String("scan"))
        return "dvp scan is not available on Windows: its probes need Qt SerialPort, which the "
               "Windows build has not";
    if (name == QLatin1String("bench"))
        return "dvp bench is not available on Windows: it measures against dvp sim on a "
               "pseudo-terminal, which Windows has not";
#else
    Q_UNUSED(name);
#endif
    return nullptr;
}

void PrintUsage(FILE *to)
{
    QTextStream out(to);
    out << "Usage: dvp SUBCOMMAND [OPTIONS...]\n"
           "       dvp SUBCOMMAND --help   the options of one subcommand, with their defaults\n"
           "       dvp --version           dvp's version, its driver library's and Qt's\n\n"
           "Subcommands:\n";
    for (const Subcommand &s : kSubcommands)
        out << QStringLiteral("  %1 %2\n")
                   .arg(QLatin1String(s.name), -8)
                   .arg(QLatin1String(s.summary));
    out << "\nExit codes: 0 everything read and every write served; 1 anything given up or\n"
           "refused, an item never read, the line lost, or answers out of turn; 2 a usage\n"
           "error.\n";
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    PrepareConsole();
    QCoreApplication::setApplicationName(QStringLiteral("dvp"));
    QStringList args = QCoreApplication::arguments();
    if (args.size() < 2) {
        PrintUsage(stderr);
        return 2;
    }
    const QString name = args.at(1);
    if (name == QLatin1String("--help") || name == QLatin1String("-h")
        || name == QLatin1String("help")) {
        PrintUsage(stdout);
        return 0;
    }
    if (name == QLatin1String("--version") || name == QLatin1String("-V")) {
        args.removeFirst();
        args.first() = QStringLiteral("dvp version");
        return RunVersion(args);
    }
    for (const Subcommand &s : kSubcommands) {
        if (name == QLatin1String(s.name)) {
            args.removeFirst();
            args.first() = QStringLiteral("dvp ") + name;
            return s.run(args);
        }
    }
    if (const char *reason = MissingReason(name)) {
        std::fprintf(stderr, "dvp: %s\n", reason);
        return 2;
    }
    std::fprintf(stderr, "dvp: unknown subcommand '%s' (dvp --help lists them)\n",
                 qPrintable(name));
    return 2;
}
