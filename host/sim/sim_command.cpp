// dvp sim: the simulated DVP PLC as a program, on a pseudo-terminal, a serial port or a TCP
// port, serving one or more stations until SIGINT or SIGTERM (Ctrl-C on Windows).

#include "host/cli/stop_signals.h"
#include "host/commands.h"
#include "host/sim/rtu_channel.h"
#include "host/sim/sim_channel.h"
#include "host/sim/sim_server.h"
#include "sim/memory_item.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <cstdio>
#include <memory>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

struct UsageError
{
    QString message;
};

// What stops the simulator, in the words of the system it runs on.
#ifdef Q_OS_UNIX
#define DVP_SIM_STOPPED_BY "SIGINT or SIGTERM"
#else
#define DVP_SIM_STOPPED_BY "Ctrl-C"
#endif

const char kLogHelp[]
    = "\nLog (--log FILE), one line per event, flushed per line:\n"
      "  MICROSECONDS rx FRAME                    a request as received\n"
      "  MICROSECONDS echo FRAME                  the request sent back (--echo)\n"
      "  MICROSECONDS tx FRAME                    an answer as sent\n"
      "  MICROSECONDS fault NAME FRAME            a fault met the request FRAME\n"
      "  MICROSECONDS write STATION ELEMENT VALUE a write applied to memory, per element\n"
      "  MICROSECONDS silent FRAME                a request to a station --silence-file silences\n"
      "MICROSECONDS since the Unix epoch. FRAME is the characters as one token: CR as \\r,\n"
      "LF as \\n, backslash as \\\\, space and other non-printing bytes as \\xHH;\n"
      "dvp frame reads it back. Lines starting with # are comments.\n"
      "\nItems (--set) as on the PLC: D100, X17 (octal), M1536, TV0, CV5, 32CV200; a station\n"
      "prefix 2/D100 presets one station only, else every station; D100:8=5 fills 8 elements.\n"
      "Values in decimal or 0x hex, negative for words, 0/1 for bits.\n"
      "\nFaults: each request draws once from the seeded plan; the shares must add up to at\n"
      "most 1. Except with --exception, the request is carried out and only its answer is\n"
      "spoilt, as when an answer is lost on the line: a write may be applied twice.\n"
      "Broadcasts (station 0) are carried out by every station and answered by none.\n"
      "\nExit codes: 0 stopped by " DVP_SIM_STOPPED_BY
      "; 1 the line could not be opened or was lost\n"
      "(an unplugged adapter); 2 a usage error.\n";

struct SimOptions
{
    enum class Line { Pty, Port, Tcp } line = Line::Pty;
    QString device;
    QString tcpHost = QStringLiteral("127.0.0.1");
    quint16 tcpPort = 0;
    QString link;
    QString logPath;
    SerialSettings serial;
    int ptyBaud = 0; // --pty: the host's rate it answers at; 0 any
    bool rtu = false;
    QList<int> stations { 1 };
    QList<MemoryPreset> presets;
    SimBehaviour behaviour;
    ReadLimits readLimits;
};

qint64 IntegerOption(const QCommandLineParser &parser, const QString &name, qint64 low, qint64 high)
{
    bool ok = false;
    const qint64 value = parser.value(name).toLongLong(&ok);
    if (!ok || value < low || value > high)
        throw UsageError { QStringLiteral("--%1 %2: expected a whole number from %3 to %4")
                               .arg(name, parser.value(name))
                               .arg(low)
                               .arg(high) };
    return value;
}

double RateOption(const QCommandLineParser &parser, const QString &name)
{
    bool ok = false;
    const double value = parser.value(name).toDouble(&ok);
    if (!ok || !(value >= 0 && value <= 1))
        throw UsageError { QStringLiteral("--%1 %2: expected a probability from 0 to 1")
                               .arg(name, parser.value(name)) };
    return value;
}

QList<int> StationList(const QString &text)
{
    QList<int> stations;
    for (const QString &part : text.split(QLatin1Char(','))) {
        bool ok = false;
        const int station = part.trimmed().toInt(&ok);
        if (!ok || station < 1 || station > 247 || stations.contains(station))
            throw UsageError { QStringLiteral("--stations %1: expected distinct stations 1 to "
                                              "247, separated by commas")
                                   .arg(text) };
        stations.append(station);
    }
    return stations;
}

char ParityOption(const QString &text)
{
    const QString p = text.toLower();
    if (p == QLatin1String("n") || p == QLatin1String("none"))
        return 'N';
    if (p == QLatin1String("e") || p == QLatin1String("even"))
        return 'E';
    if (p == QLatin1String("o") || p == QLatin1String("odd"))
        return 'O';
    throw UsageError {
        QStringLiteral("--parity %1: expected N, E, O, none, even or odd").arg(text)
    };
}

void TcpAddress(const QString &text, SimOptions &options)
{
    // HOST:PORT, :PORT or PORT; loopback unless a host is given.
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    const QString host = colon > 0 ? text.left(colon) : QString();
    bool ok = false;
    const int port = text.mid(colon + 1).toInt(&ok);
    if (!ok || port < 0 || port > 65535)
        throw UsageError {
            QStringLiteral("--tcp %1: expected HOST:PORT or PORT (0 picks a free port)").arg(text)
        };
    if (!host.isEmpty())
        options.tcpHost = host.startsWith(QLatin1Char('[')) ? host.mid(1, host.size() - 2) : host;
    options.tcpPort = quint16(port);
}

void AddOptions(QCommandLineParser &parser)
{
#ifdef Q_OS_UNIX
    parser.setApplicationDescription(QStringLiteral(
        "A simulated Delta DVP PLC: a Modbus ASCII slave on a pseudo-terminal (--pty), a serial\n"
        "port (--port) or a raw TCP port (--tcp, as a serial device server passes the line).\n"
        "The first line on standard output is the device to open (or tcp://HOST:PORT).\n"
        "Runs until SIGINT or SIGTERM."));
#else
    parser.setApplicationDescription(QStringLiteral(
        "A simulated Delta DVP PLC: a Modbus ASCII slave on a serial port (--port) or a raw TCP\n"
        "port (--tcp, as a serial device server passes the line). The first line on standard\n"
        "output is the port to open (or tcp://HOST:PORT). Runs until Ctrl-C."));
#endif
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    QList<QCommandLineOption> options {
        { QStringLiteral("pty"),
          QStringLiteral("Serve on a new pseudo-terminal (Unix); its slave is printed first. One "
                         "of --pty, --port and --tcp is required.") },
        { QStringLiteral("port"), QStringLiteral("Serve on a serial port (/dev/ttyUSB0, COM3)."),
          QStringLiteral("DEVICE") },
        { QStringLiteral("tcp"),
          QStringLiteral("Serve raw Modbus ASCII on a TCP port (HOST defaults to loopback, "
                         "127.0.0.1; port 0 picks a free one)."),
          QStringLiteral("HOST:PORT") },
        { QStringLiteral("link"),
          QStringLiteral("Also make a symlink PATH to the device (replaced if it exists, "
                         "removed at exit; default none)."),
          QStringLiteral("PATH") },
        { QStringLiteral("baud"),
#ifdef Q_OS_UNIX
          QStringLiteral("Serial baud rate (default 9600). With --pty, given: answer only while "
                         "the host has set the terminal to N, silent at any other rate as a PLC "
                         "at another speed (default: at every rate)."),
#else
          QStringLiteral("Serial baud rate (default 9600)."),
#endif
          QStringLiteral("N"), QStringLiteral("9600") },
        { QStringLiteral("rtu"),
          QStringLiteral("Speak Modbus RTU (binary frames, CRC-16) instead of ASCII, as a DVP "
                         "whose port is set to RTU; ASCII requests meet silence. The log shows "
                         "the frames in their ASCII form (default off).") },
        { QStringLiteral("data-bits"), QStringLiteral("Serial data bits, 7 or 8 (default 7)."),
          QStringLiteral("N"), QStringLiteral("7") },
        { QStringLiteral("parity"), QStringLiteral("Serial parity N, E or O (default E)."),
          QStringLiteral("P"), QStringLiteral("E") },
        { QStringLiteral("stop-bits"), QStringLiteral("Serial stop bits, 1 or 2 (default 1)."),
          QStringLiteral("N"), QStringLiteral("1") },
        { QStringLiteral("stations"),
          QStringLiteral("The stations on the bus, each with its own memory (default 1)."),
          QStringLiteral("LIST"), QStringLiteral("1") },
        { QStringLiteral("set"),
          QStringLiteral("Preset memory, repeatable: [STATION/]ITEM[:COUNT]=VALUE (default "
                         "none)."),
          QStringLiteral("ITEM=VALUE") },
        { QStringLiteral("live"),
          QStringLiteral("Keep values changing, 4 times a second: D0 counts, Y0 blinks, the "
                         "32-bit C200 counts up by 4096 (default off).") },
        { QStringLiteral("pace"),
          QStringLiteral("Delay each answer by its wire time at BAUD, 10 bits a character "
                         "(default 0: at once)."),
          QStringLiteral("BAUD"), QStringLiteral("0") },
        { QStringLiteral("pace-requests"),
          QStringLiteral("With --pace, take each request's wire time at BAUD as well before "
                         "answering, as a PLC reads a request as it arrives: the line is then "
                         "paced both ways (default off: requests at once).") },
        { QStringLiteral("max-read"),
          QStringLiteral("Refuse a read of more than N registers (function 03) with exception 03, "
                         "as a PLC with that read limit does (default 0: up to Modbus's 125)."),
          QStringLiteral("N"), QStringLiteral("0") },
        { QStringLiteral("max-bits"),
          QStringLiteral("Refuse a read of more than N bits (functions 01, 02) with exception 03 "
                         "(default 0: up to Modbus's 2000)."),
          QStringLiteral("N"), QStringLiteral("0") },
        { QStringLiteral("delay-ms"),
          QStringLiteral("Delay every answer by N ms more (default 0)."), QStringLiteral("N"),
          QStringLiteral("0") },
        { QStringLiteral("echo"),
          QStringLiteral("Send every request back before its answer, as USB RS-485 adapters "
                         "do (default off).") },
        { QStringLiteral("seed"),
          QStringLiteral("Seed of the fault plan: the same seed gives the same faults "
                         "(default 1)."),
          QStringLiteral("N"), QStringLiteral("1") },
        { QStringLiteral("drop"), QStringLiteral("Share of answers not sent (default 0)."),
          QStringLiteral("P"), QStringLiteral("0") },
        { QStringLiteral("corrupt"),
          QStringLiteral("Share of answers sent with a bad LRC (default 0)."), QStringLiteral("P"),
          QStringLiteral("0") },
        { QStringLiteral("truncate"),
          QStringLiteral("Share of answers cut short, without LRC end and CR LF (default 0)."),
          QStringLiteral("P"), QStringLiteral("0") },
        { QStringLiteral("wrong-station"),
          QStringLiteral("Share of answers sent as station + 1 (default 0)."), QStringLiteral("P"),
          QStringLiteral("0") },
        { QStringLiteral("exception"),
          QStringLiteral("Share of requests refused with exception 04, not executed (default 0)."),
          QStringLiteral("P"), QStringLiteral("0") },
        { QStringLiteral("late"),
          QStringLiteral("Share of answers sent after --late-ms, past the host's timeout; "
                         "every answer after a late one waits for it, as on a PLC that "
                         "answers one request at a time (default 0)."),
          QStringLiteral("P"), QStringLiteral("0") },
        { QStringLiteral("stray"),
          QStringLiteral("Share of answers preceded by a copy of the answer sent before, an "
                         "answer out of turn (default 0)."),
          QStringLiteral("P"), QStringLiteral("0") },
        { QStringLiteral("late-ms"),
          QStringLiteral("How late a late answer comes, in ms (default 1500)."),
          QStringLiteral("N"), QStringLiteral("1500") },
        { QStringLiteral("log"),
          QStringLiteral("Log every request, answer, fault and applied write to FILE "
                         "(default none; format below)."),
          QStringLiteral("FILE") },
        { QStringLiteral("silence-file"),
          QStringLiteral("While FILE exists, the stations it lists (1,3) do not answer, as "
                         "PLCs switched off, and those with ! (3!) answer every request with "
                         "exception 04; it is read again every few ms (default none)."),
          QStringLiteral("FILE") },
        { QStringLiteral("pingpong"),
          QStringLiteral("Answer a line \"!N\" LF with N characters ending in CR LF, no Modbus "
                         "(default off).") },
    };
#ifndef Q_OS_UNIX
    // A pseudo-terminal and a link to it are Unix's: known, so that typing them says so, but
    // not shown.
    for (QCommandLineOption &option : options) {
        const QString name = option.names().constFirst();
        if (name == QLatin1String("pty") || name == QLatin1String("link"))
            option.setFlags(QCommandLineOption::HiddenFromHelp);
    }
#endif
    parser.addOptions(options);
    parser.addHelpOption();
}

SimOptions ReadOptions(const QCommandLineParser &parser)
{
    SimOptions options;
#ifndef Q_OS_UNIX
    if (parser.isSet(QStringLiteral("pty")))
        throw UsageError { QStringLiteral("--pty needs a Unix system; use --tcp 127.0.0.1:0 or "
                                          "--port COMn") };
    if (parser.isSet(QStringLiteral("link")))
        throw UsageError { QStringLiteral("--link needs a Unix system") };
#endif
    const int lines = int(parser.isSet(QStringLiteral("pty")))
        + int(parser.isSet(QStringLiteral("port"))) + int(parser.isSet(QStringLiteral("tcp")));
    if (lines != 1)
#ifdef Q_OS_UNIX
        throw UsageError { QStringLiteral("give exactly one of --pty, --port DEVICE and --tcp "
                                          "HOST:PORT") };
#else
        throw UsageError { QStringLiteral("give exactly one of --port DEVICE and --tcp "
                                          "HOST:PORT") };
#endif
    if (!parser.positionalArguments().isEmpty())
        throw UsageError {
            QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first())
        };
    if (parser.isSet(QStringLiteral("pty"))) {
        options.line = SimOptions::Line::Pty;
    } else if (parser.isSet(QStringLiteral("port"))) {
        options.line = SimOptions::Line::Port;
        options.device = parser.value(QStringLiteral("port"));
    } else {
        options.line = SimOptions::Line::Tcp;
        TcpAddress(parser.value(QStringLiteral("tcp")), options);
    }
    options.link = parser.value(QStringLiteral("link"));
    if (!options.link.isEmpty() && options.line == SimOptions::Line::Tcp)
        throw UsageError { QStringLiteral("--link names a device; it does not go with --tcp") };
    options.logPath = parser.value(QStringLiteral("log"));
    options.behaviour.silenceFile = parser.value(QStringLiteral("silence-file"));

    options.serial.baud = qint32(IntegerOption(parser, QStringLiteral("baud"), 50, 4000000));
    if (options.line == SimOptions::Line::Pty && parser.isSet(QStringLiteral("baud")))
        options.ptyBaud = options.serial.baud;
    options.rtu = parser.isSet(QStringLiteral("rtu"));
    if (options.rtu && options.line == SimOptions::Line::Tcp)
        throw UsageError { QStringLiteral("--rtu goes with --pty or --port, not --tcp") };
    options.serial.dataBits = int(IntegerOption(parser, QStringLiteral("data-bits"), 7, 8));
    options.serial.parity = ParityOption(parser.value(QStringLiteral("parity")));
    options.serial.stopBits = int(IntegerOption(parser, QStringLiteral("stop-bits"), 1, 2));
    options.stations = StationList(parser.value(QStringLiteral("stations")));

    for (const QString &text : parser.values(QStringLiteral("set"))) {
        QString error;
        const std::optional<MemoryPreset> preset = ParseMemoryPreset(text, &error);
        if (!preset)
            throw UsageError { QStringLiteral("--set ") + error };
        if (preset->range.station != 0 && !options.stations.contains(preset->range.station))
            throw UsageError { QStringLiteral("--set %1: station %2 is not in --stations")
                                   .arg(text)
                                   .arg(preset->range.station) };
        options.presets.append(*preset);
    }

    SimBehaviour &b = options.behaviour;
    b.paceBaud = int(IntegerOption(parser, QStringLiteral("pace"), 0, 4000000));
    b.paceRequests = parser.isSet(QStringLiteral("pace-requests"));
    if (b.paceRequests && b.paceBaud == 0)
        throw UsageError { QStringLiteral("--pace-requests needs --pace BAUD") };
    options.readLimits.registers
        = int(IntegerOption(parser, QStringLiteral("max-read"), 0, kMaxReadRegisters));
    options.readLimits.bits
        = int(IntegerOption(parser, QStringLiteral("max-bits"), 0, kMaxReadBits));
    b.delayMs = int(IntegerOption(parser, QStringLiteral("delay-ms"), 0, 600000));
    b.lateMs = int(IntegerOption(parser, QStringLiteral("late-ms"), 0, 600000));
    b.seed = std::uint32_t(IntegerOption(parser, QStringLiteral("seed"), 0, 0xFFFFFFFFll));
    b.echo = parser.isSet(QStringLiteral("echo"));
    b.live = parser.isSet(QStringLiteral("live"));
    b.pingPong = parser.isSet(QStringLiteral("pingpong"));
    b.rates.drop = RateOption(parser, QStringLiteral("drop"));
    b.rates.corrupt = RateOption(parser, QStringLiteral("corrupt"));
    b.rates.truncate = RateOption(parser, QStringLiteral("truncate"));
    b.rates.wrongStation = RateOption(parser, QStringLiteral("wrong-station"));
    b.rates.exception = RateOption(parser, QStringLiteral("exception"));
    b.rates.late = RateOption(parser, QStringLiteral("late"));
    b.rates.stray = RateOption(parser, QStringLiteral("stray"));
    if (b.rates.Sum() > 1 + 1e-9)
        throw UsageError { QStringLiteral("the fault shares add up to more than 1") };
    return options;
}

void PresetMemory(PlcStations &stations, const QList<MemoryPreset> &presets)
{
    for (const MemoryPreset &preset : presets) {
        for (int station : stations.Stations()) {
            if (preset.range.station == 0 || preset.range.station == station)
                ApplyPreset(*stations.Memory(station), preset);
        }
    }
}

// Replaces whatever is at `link` by a symlink to `target`.
bool MakeLink(const QString &link, const QString &target, QString *error)
{
    const QFileInfo existing(link);
    if ((existing.exists() || existing.isSymLink()) && !QFile::remove(link)) {
        *error = QStringLiteral("cannot replace %1").arg(link);
        return false;
    }
    if (!QFile::link(target, link)) {
        *error = QStringLiteral("cannot make the link %1 to %2").arg(link, target);
        return false;
    }
    return true;
}

void PrintFirstLine(const QString &text)
{
    std::fprintf(stdout, "%s\n", qPrintable(text));
    std::fflush(stdout);
}

int Fail(const QString &message)
{
    std::fprintf(stderr, "dvp sim: %s\n", qPrintable(message));
    return kExitFailed;
}

// Opens the line the options name and lets the server serve it; the device (or address) to
// print first, or empty with `error` set.
QString OpenLine(const SimOptions &options, SimServer &server, std::unique_ptr<SimChannel> &line,
                 TcpListener &listener, QString *error)
{
    QString shown;
    switch (options.line) {
    case SimOptions::Line::Pty: {
#ifdef Q_OS_UNIX
        std::unique_ptr<PtyChannel> pty = PtyChannel::Open(error);
        if (!pty)
            return QString();
        pty->RequireBaud(options.ptyBaud);
        shown = pty->SlavePath();
        line = std::move(pty);
#endif
        break;
    }
    case SimOptions::Line::Port:
        line = SerialChannel::Open(options.device, options.serial, error);
        if (!line)
            return QString();
        shown = options.device;
        break;
    case SimOptions::Line::Tcp:
        if (!listener.Listen(options.tcpHost, options.tcpPort, error))
            return QString();
        listener.onConnection = [&server](TcpChannel *channel) { server.Attach(channel); };
        shown = QStringLiteral("tcp://") + listener.Address();
        break;
    }
    if (line && options.rtu)
        line = std::make_unique<RtuChannel>(std::move(line));
    if (line) {
        server.Attach(line.get());
        line->onLost = [](const QString &reason) {
            std::fprintf(stderr, "dvp sim: %s\n", qPrintable(reason));
            QCoreApplication::exit(kExitFailed);
        };
    }
    return shown;
}

int Serve(const SimOptions &options)
{
    PlcStations stations(options.stations);
    stations.SetReadLimits(options.readLimits);
    PresetMemory(stations, options.presets);
    SimLog log;
    QString error;
    if (!options.logPath.isEmpty() && !log.Open(options.logPath, &error))
        return Fail(error);
    SimServer server(stations, options.behaviour, log);

    std::unique_ptr<SimChannel> line;
    TcpListener listener;
    const QString shown = OpenLine(options, server, line, listener, &error);
    if (shown.isEmpty())
        return Fail(error);
    // Signals are heard from before the link exists, so a stop never leaves it behind.
    StopSignals stop([] { QCoreApplication::quit(); });
    if (!options.link.isEmpty() && !MakeLink(options.link, shown, &error))
        return Fail(error);

    PrintFirstLine(shown);
    QStringList numbers;
    for (int station : options.stations)
        numbers.append(QString::number(station));
    std::fprintf(stderr, "dvp sim: station%s %s on %s; " DVP_SIM_STOPPED_BY " stops\n",
                 options.stations.size() > 1 ? "s" : "", qPrintable(numbers.join(QLatin1Char(','))),
                 qPrintable(shown));
    const int code = QCoreApplication::exec();
    if (!options.link.isEmpty())
        QFile::remove(options.link);
    return code;
}

} // namespace

int RunSim(const QStringList &args)
{
    QCommandLineParser parser;
    AddOptions(parser);
    if (!parser.parse(args)) {
        std::fprintf(stderr, "dvp sim: %s (dvp sim --help lists the options)\n",
                     qPrintable(parser.errorText()));
        return kExitUsage;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        // The parser names the executable; the usage line names the subcommand.
        QString help = parser.helpText();
#ifdef Q_OS_UNIX
        const QString usage
            = QStringLiteral("Usage: dvp sim (--pty | --port DEVICE | --tcp HOST:PORT) [options]");
#else
        const QString usage
            = QStringLiteral("Usage: dvp sim (--port COMn | --tcp HOST:PORT) [options]");
#endif
        help.replace(0, help.indexOf(QLatin1Char('\n')), usage);
        std::fprintf(stdout, "%s%s", qPrintable(help), kLogHelp);
        return kExitOk;
    }
    SimOptions options;
    try {
        options = ReadOptions(parser);
    } catch (const UsageError &error) {
        std::fprintf(stderr, "dvp sim: %s\n", qPrintable(error.message));
        return kExitUsage;
    }
    return Serve(options);
}
