// dvp scan: finds the PLCs on a serial line whose settings are not known, trying baud rates,
// formats and stations in the order of scan_plan.h with a read of D0 (function 03), which no
// PLC takes for a change: the scan never writes. With --limits it then finds the largest reads
// the first PLC found takes (read_limits.h), the block size to poll with, and what a scan of
// the items given would take at that size and at the current one.

#include "host/cli/console.h"
#include "host/cli/help_text.h"
#include "host/cli/stop_signals.h"
#include "host/commands.h"
#include "host/decode/frame_decoder.h"
#include "host/driver/driver_api.h"
#include "host/items/items.h"
#include "host/line/line.h"
#include "host/line/serial_line.h"
#include "host/scan/read_limits.h"
#include "host/scan/scan_plan.h"
#include "protocol/encoding.h"
#include "protocol/modbus_functions.h"
#include "protocol/register_types.h"
#include "sim/modbus_rtu.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSerialPort>
#include <QTextStream>
#include <algorithm>
#include <cstdio>

namespace {

constexpr int kExitFound = 0;
constexpr int kExitNothing = 1;
// A DVP answers within a few milliseconds of the request's end; this leaves room for adapters
// that buffer and for a PLC in a long scan cycle.
constexpr int kDefaultTurnaroundMs = 100;
// The probe reads one register at D0, which every DVP has.
constexpr int kProbeElement = 0;
// dvp poll's and serve's default block size.
constexpr int kDefaultBlockSize = 16;
// The largest read the limit search tries: 100 registers from D0.
constexpr int kLargestProbeChars = 17 + 11 + 4 * 100;

struct Options
{
    QString port;
    QList<int> bauds = DefaultBauds();
    QList<SerialFormat> formats = DefaultFormats();
    QList<int> stations = DefaultStations();
    int turnaroundMs = kDefaultTurnaroundMs;
    bool json = false;
    bool limits = false;
    int blockSize = kDefaultBlockSize; // the one in use, to compare with
    QStringList itemTexts; // --limits: the items polled
    QString driverPath;
};

struct Found
{
    Probe probe;
    int exception = -1; // the PLC answered with this exception code: it is there all the same
};

// The probe's request: a read of one register at D0 of the station.
QByteArray ProbeRequest(const Probe &probe)
{
    const RegisterType &d = *FindRegisterType(QStringLiteral("D"));
    const std::uint16_t address = ModbusAddress(d, kProbeElement);
    QByteArray body;
    body.append(static_cast<char>(address >> 8));
    body.append(static_cast<char>(address & 0xFF));
    body.append('\0');
    body.append('\1');
    return probe.rtu ? EncodeRtu(probe.station, kReadHoldingRegisters, body)
                     : EncodeRequest(probe.station, kReadHoldingRegisters, body);
}

// The first whole frame of `received`, taken off it: up to LF in ASCII, by its length in RTU
// (a byte of noise at a time where no length can be told). Empty while none is whole.
QByteArray TakeFrame(QByteArray *received, bool rtu)
{
    int length = 0;
    if (!rtu) {
        length = received->indexOf('\n') + 1;
    } else {
        length = RtuAnswerLength(*received);
        if (length < 0
            || (length > 0 && received->size() >= length && !RtuCrcOk(received->left(length))))
            length = 1;
        else if (received->size() < length)
            length = 0;
    }
    const QByteArray frame = received->left(length);
    received->remove(0, length);
    return frame;
}

// Whether `received` is the station's answer to the request: a read answer or an exception,
// framed, from that station, with a good check. *exception gets an exception's code.
bool IsAnswer(const Probe &probe, const QByteArray &request, const QByteArray &received,
              int *exception)
{
    if (probe.rtu) {
        const int length = RtuAnswerLength(received);
        if (length <= 0 || received.size() < length || !RtuCrcOk(received.left(length))
            || static_cast<std::uint8_t>(received.at(0)) != probe.station)
            return false;
        const auto function = static_cast<std::uint8_t>(received.at(1));
        if (function == (kReadHoldingRegisters | 0x80))
            *exception = static_cast<std::uint8_t>(received.at(2));
        return function == kReadHoldingRegisters || function == (kReadHoldingRegisters | 0x80);
    }
    const int end = received.indexOf('\n');
    const int start = received.lastIndexOf(':', end);
    if (end < 0 || start < 0)
        return false;
    const DecodedFrame f = DecodeFrame(received.mid(start, end - start + 1), request);
    if (!f.problem.isEmpty() || !f.lrcOk || f.station != probe.station)
        return false;
    if (f.kind == FrameKind::Exception)
        *exception = f.exceptionCode;
    return f.kind == FrameKind::Answer || f.kind == FrameKind::Exception;
}

class Scanner
{
public:
    Scanner(QSerialPort &port, bool pty)
        : m_port(port)
        , m_pty(pty)
    {
    }

    bool Stopped() const { return m_stopped; }
    void Stop() { m_stopped = true; }

    // Applies the probe's settings, sends its request and waits for the answer.
    bool Run(const Probe &probe, int *exception)
    {
        const SerialFormat f = probe.setting.format.value_or(SerialFormat());
        const bool applied = ApplyFrameFormat(m_port, probe.setting.baud, f.dataBits, f.parity,
                                              f.stopBits, m_pty || !probe.setting.format);
        if (!applied)
            return false;
        m_port.clear(QSerialPort::AllDirections);
        const QByteArray request = ProbeRequest(probe);
        m_port.write(request);
        QByteArray received;
        QElapsedTimer timer;
        timer.start();
        while (!m_stopped && timer.elapsed() < probe.timeoutMs) {
            m_port.waitForReadyRead(
                int(std::min<qint64>(20, std::max<qint64>(1, probe.timeoutMs - timer.elapsed()))));
            received += m_port.readAll();
            QCoreApplication::processEvents();
            // What is not the answer (the request echoed by the adapter, a late answer to an
            // earlier probe, noise) is passed over; the answer may still follow it.
            for (QByteArray frame = TakeFrame(&received, probe.rtu); !frame.isEmpty();
                 frame = TakeFrame(&received, probe.rtu)) {
                if (frame != request && IsAnswer(probe, request, frame, exception))
                    return true;
            }
        }
        return false;
    }

private:
    QSerialPort &m_port;
    bool m_pty;
    bool m_stopped = false;
};

QString FoundText(const Found &found, bool pty)
{
    const QString where = found.probe.setting.Text();
    const QString exception = found.exception >= 0
        ? QStringLiteral(" (it answered with exception %1: %2)")
              .arg(found.exception, 2, 16, QLatin1Char('0'))
              .arg(ExceptionName(found.exception))
        : QString();
    if (found.probe.rtu)
        return QStringLiteral(
                   "a PLC answers in RTU mode at %1, station %2: set its port to ASCII%3")
            .arg(where)
            .arg(found.probe.station)
            .arg(exception);
    return QStringLiteral("station %1 at %2%3%4")
        .arg(found.probe.station)
        .arg(where, pty ? QStringLiteral(" (a pseudo-terminal has no format)") : QString(),
             exception);
}

QByteArray JsonReport(const QList<Found> &found, int probes, bool interrupted, bool pty)
{
    QJsonArray list;
    for (const Found &f : found) {
        QJsonObject o;
        o.insert(QStringLiteral("station"), f.probe.station);
        o.insert(QStringLiteral("baud"), f.probe.setting.baud);
        o.insert(QStringLiteral("format"),
                 f.probe.setting.format ? QJsonValue(f.probe.setting.format->Text())
                                        : QJsonValue());
        o.insert(QStringLiteral("mode"),
                 f.probe.rtu ? QStringLiteral("rtu") : QStringLiteral("ascii"));
        if (f.exception >= 0)
            o.insert(QStringLiteral("exception"), f.exception);
        list.append(o);
    }
    QJsonObject report;
    report.insert(QStringLiteral("found"), list);
    report.insert(QStringLiteral("probes"), probes);
    report.insert(QStringLiteral("interrupted"), interrupted);
    report.insert(QStringLiteral("pty"), pty);
    return QJsonDocument(report).toJson(QJsonDocument::Compact) + '\n';
}

void ShowProgress(const Probe &probe, int left)
{
    const QString line = QStringLiteral("\r\033[Ktrying %1, station %2%3 (at most %4 left)")
                             .arg(probe.setting.Text())
                             .arg(probe.station)
                             .arg(probe.rtu ? QStringLiteral(", RTU") : QString())
                             .arg(left);
    std::fputs(line.toLocal8Bit().constData(), stderr);
    std::fflush(stderr);
}

void ClearProgress()
{
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
}

const char kNothingAnswered[]
    = "no PLC answered. Check the A/B wiring (swap them to try), the PLC's station (D1121), "
      "its baud rate and format (COM1: D1036, COM2: D1120), that its port is in ASCII mode, "
      "and the line's termination.";

void AddOptions(QCommandLineParser &parser)
{
    parser.setApplicationDescription(QStringLiteral(
        "Finds the PLCs on a serial line: tries each baud rate, format and station with a read of "
        "D0 (function 03; the scan never writes). The first station at every setting, then the "
        "other stations at the settings that answered; where nothing answers in ASCII, a Modbus "
        "RTU probe at the 8-bit settings says whether the PLC's port is set to RTU. Each probe "
        "waits for its request and answer at the setting's rate plus a turnaround (--wait-ms). "
        "On a pseudo-terminal, which has no format, each rate is tried once. Each PLC found is "
        "printed at once (\"station 1 at 9600-7E1\"); on a terminal, standard error shows the "
        "setting being tried and how many probes are left at most. Ctrl-C stops and prints what "
        "was found so far.\n\n"
        "Exit codes: 0 a PLC was found that answers in ASCII; 1 none (nothing answered, or "
        "only in RTU); 2 a usage error, or the port cannot be opened (missing, busy)."));
    parser.addHelpOption();
    parser.addOption({ QStringLiteral("port"),
                       QStringLiteral("the serial device (/dev/ttyUSB0, /dev/serial/by-id/..., "
                                      "COM3); required"),
                       QStringLiteral("DEVICE") });
    parser.addOption({ QStringLiteral("bauds"),
                       QStringLiteral("baud rates to try, in order (default 9600,19200,38400,"
                                      "57600,115200: the DVP's own)"),
                       QStringLiteral("LIST") });
    parser.addOption({ QStringLiteral("formats"),
                       QStringLiteral("formats to try, in order (default 7E1,8E1,8N1,7O1,8O1,"
                                      "7N2,8N2)"),
                       QStringLiteral("LIST") });
    parser.addOption({ QStringLiteral("stations"),
                       QStringLiteral("stations to try, e.g. 1-247 or 1,2,5-9 (default 1-16)"),
                       QStringLiteral("LIST") });
    parser.addOption({ QStringLiteral("wait-ms"),
                       QStringLiteral("the PLC's turnaround allowed beyond the wire time of a "
                                      "probe (default 100)"),
                       QStringLiteral("MS"), QString::number(kDefaultTurnaroundMs) });
    parser.addOption({ QStringLiteral("json"),
                       QStringLiteral("one JSON object at the end instead of the lines: "
                                      "{\"found\": [{\"station\", \"baud\", \"format\", \"mode\" "
                                      "(ascii or rtu), \"exception\"?}], \"probes\", "
                                      "\"interrupted\", \"pty\", with --limits \"limits\": "
                                      "{\"station\", \"registers\", \"bits\", \"probes\", "
                                      "\"blockSize\", \"config\", \"problem\"?, \"scan\"?: "
                                      "{\"items\", \"suggested\", \"current\": {\"blockSize\", "
                                      "\"requests\", \"seconds\"}}}}") });
    parser.addOption(
        { QStringLiteral("limits"),
          QStringLiteral(
              "once a PLC answers in ASCII, stop the search there and find the largest "
              "reads it takes (function 03 from D0, 01 from M0; a few reads, never a "
              "write), then print the --block-size to poll with and, for the ITEMS "
              "given, how long a scan takes at that size and at --block-size. To skip "
              "the search, give the known --bauds, --formats and --stations, one each") });
    parser.addOption({ QStringLiteral("block-size"),
                       QStringLiteral("with --limits: the block size in use, to compare with "
                                      "(default 16)"),
                       QStringLiteral("N"), QString::number(kDefaultBlockSize) });
    parser.addOption({ QStringLiteral("driver"),
                       QStringLiteral("with --limits and ITEMS: the driver library that plans "
                                      "the scan (default: the one beside dvp)"),
                       QStringLiteral("FILE") });
    parser.addPositionalArgument(QStringLiteral("ITEMS"),
                                 QStringLiteral("with --limits: the items polled, as dvp poll "
                                                "takes them (D0:100 M0:64)"),
                                 QStringLiteral("[ITEMS...]"));
}

// The options, or a usage error's exit code in *exitCode.
bool ReadOptions(const QCommandLineParser &parser, const QString &command, Options *o,
                 int *exitCode)
{
    QString error;
    o->port = parser.value(QStringLiteral("port"));
    if (o->port.isEmpty())
        error = QStringLiteral("--port DEVICE is required");
    else if (o->port.startsWith(QLatin1String("tcp://")))
        error = QStringLiteral("--port %1: a serial device server sets the line's baud rate and "
                               "format itself; scan its serial port instead")
                    .arg(o->port);
    else if (!parser.isSet(QStringLiteral("limits")) && !parser.positionalArguments().isEmpty())
        error = QStringLiteral("unexpected '%1' (items go with --limits)")
                    .arg(parser.positionalArguments().first());
    if (error.isEmpty() && parser.isSet(QStringLiteral("bauds")))
        ParseBauds(parser.value(QStringLiteral("bauds")), &o->bauds, &error);
    if (error.isEmpty() && parser.isSet(QStringLiteral("formats")))
        ParseFormats(parser.value(QStringLiteral("formats")), &o->formats, &error);
    if (error.isEmpty() && parser.isSet(QStringLiteral("stations")))
        ParseStations(parser.value(QStringLiteral("stations")), &o->stations, &error);
    bool ok = false;
    o->turnaroundMs = parser.value(QStringLiteral("wait-ms")).toInt(&ok);
    if (error.isEmpty() && (!ok || o->turnaroundMs < 1 || o->turnaroundMs > 10000))
        error = QStringLiteral("--wait-ms %1: expected 1 to 10000")
                    .arg(parser.value(QStringLiteral("wait-ms")));
    o->json = parser.isSet(QStringLiteral("json"));
    o->limits = parser.isSet(QStringLiteral("limits"));
    o->itemTexts = parser.positionalArguments();
    o->driverPath = parser.value(QStringLiteral("driver"));
    o->blockSize = parser.value(QStringLiteral("block-size")).toInt(&ok);
    if (error.isEmpty() && (!ok || o->blockSize < 1 || o->blockSize > 100))
        error = QStringLiteral("--block-size %1: expected 1 to 100")
                    .arg(parser.value(QStringLiteral("block-size")));
    if (error.isEmpty() && !o->limits
        && (parser.isSet(QStringLiteral("block-size")) || parser.isSet(QStringLiteral("driver"))))
        error = QStringLiteral("--block-size and --driver go with --limits");
    if (error.isEmpty())
        return true;
    *exitCode = UsageError(command, error);
    return false;
}

// Opens the device itself (its lock is the same under any name) exclusively.
bool OpenPort(QSerialPort &port, const QString &name, QString *error)
{
    port.setPortName(DeviceBehind(name));
    if (!port.open(QIODevice::ReadWrite)) {
        const bool busy = port.error() == QSerialPort::PermissionError
            && QFileInfo(name).isReadable() && QFileInfo(name).isWritable();
        *error = QStringLiteral("%1: cannot open: %2")
                     .arg(name, busy ? BusyText(DeviceBehind(name)) : port.errorString());
        return false;
    }
    QString exclusive;
    if (!MakeExclusive(port, &exclusive)) {
        *error = QStringLiteral("%1: cannot open it exclusively: %2").arg(name, exclusive);
        return false;
    }
    port.setFlowControl(QSerialPort::NoFlowControl);
    return true;
}

// What --limits found at the first PLC that answered in ASCII.
struct LimitsReport
{
    bool measured = false;
    int station = 0;
    ReadLimitsFound found;
    int suggested = 0; // the block size for the items (for registers only without items)
    int forBits = 0; // the block size a list with bits gets
    QString error; // the line could not be opened
    // With items: one scan's requests at the suggested and at the current block size.
    bool withItems = false;
    QList<PlannedRead> atSuggested;
    QList<PlannedRead> atCurrent;
    LineTiming timing;
};

LineSettings LineOf(const QString &port, const ProbeSetting &setting)
{
    LineSettings line;
    line.port = port;
    line.baud = setting.baud;
    if (setting.format) {
        line.dataBits = setting.format->dataBits;
        line.parity = setting.format->parity;
        line.stopBits = setting.format->stopBits;
    }
    return line;
}

// Finds the limits through a line of host/line at the probe's settings, as polling opens it.
LimitsReport MeasureLimits(const Options &options, const Probe &probe, const LineStop &stop,
                           const QList<Item> &items, DriverApi &api)
{
    LimitsReport report;
    report.station = probe.station;
    const LineSettings settings = LineOf(options.port, probe.setting);
    std::unique_ptr<Line> line = Line::Create(settings);
    line->SetInterrupt(&stop);
    if (!line->Open()) {
        report.error = line->ErrorString();
        return report;
    }
    const SerialFormat format = probe.setting.format.value_or(SerialFormat());
    const int timeoutMs = int(qint64(kLargestProbeChars) * format.BitsPerCharacter() * 1000
                              / std::max(1, probe.setting.baud))
        + options.turnaroundMs;
    report.found = FindReadLimits(LineProbeExchange(*line, timeoutMs), probe.station);
    line->Close();
    report.measured = true;
    Item registers;
    registers.type = FindRegisterType(QStringLiteral("D"));
    Item bits;
    bits.type = FindRegisterType(QStringLiteral("M"));
    report.forBits = BlockSizeFor(report.found, { registers, bits }, options.blockSize);
    report.suggested = BlockSizeFor(
        report.found, items.isEmpty() ? QList<Item> { registers } : items, options.blockSize);
    report.timing
        = FitLineTiming(report.found.probes, probe.setting.baud, format.BitsPerCharacter());
    if (!items.isEmpty()) {
        report.withItems = true;
        report.atSuggested = PlanScan(api, items, report.suggested, false);
        report.atCurrent = PlanScan(api, items, options.blockSize, false);
    }
    return report;
}

QString SecondsText(double us)
{
    return QString::number(us / 1e6, 'f', us < 1e7 ? 2 : 1);
}

QStringList LimitsLines(const LimitsReport &r, const Options &options)
{
    QStringList lines;
    if (!r.measured) {
        lines << QStringLiteral("read limits not measured: %1").arg(r.error);
        return lines;
    }
    const ReadLimitsFound &f = r.found;
    lines << QStringLiteral("station %1 takes reads of up to %2 registers (function 03) and %3 "
                            "bits (01); %4 probe reads, nothing written")
                 .arg(r.station)
                 .arg(f.registers)
                 .arg(f.bits)
                 .arg(f.probes.size());
    if (!f.problem.isEmpty())
        lines << QStringLiteral("check: ") + f.problem;
    if (r.withItems) {
        lines << QStringLiteral("use --block-size %1 for these items (config: block-size = %1, "
                                "or \"auto\" to find it at every start)")
                     .arg(r.suggested);
        const double suggestedUs = r.timing.ScanUs(r.atSuggested);
        const double currentUs = r.timing.ScanUs(r.atCurrent);
        const QString what = options.itemTexts.size() <= 4
            ? options.itemTexts.join(QLatin1Char(' '))
            : QStringLiteral("the %1 items").arg(options.itemTexts.size());
        lines << QStringLiteral("a scan of %1: %2 s in %3 requests at block size %4; "
                                "%5 s in %6 requests at block size %7 (from this line's answer "
                                "times)")
                     .arg(what)
                     .arg(SecondsText(suggestedUs))
                     .arg(r.atSuggested.size())
                     .arg(r.suggested)
                     .arg(SecondsText(currentUs))
                     .arg(r.atCurrent.size())
                     .arg(options.blockSize);
    } else {
        lines << QStringLiteral("use --block-size %1 for registers only, %2 with bits in the "
                                "list (config: block-size = %1, or \"auto\" to find it at every "
                                "start); give the items to see their scan time")
                     .arg(r.suggested)
                     .arg(r.forBits);
    }
    return lines;
}

QJsonObject ScanCostJson(const QList<PlannedRead> &reads, int blockSize, const LineTiming &timing)
{
    QJsonObject o;
    o.insert(QStringLiteral("blockSize"), blockSize);
    o.insert(QStringLiteral("requests"), reads.size());
    o.insert(QStringLiteral("seconds"), timing.ScanUs(reads) / 1e6);
    return o;
}

QJsonObject LimitsJson(const LimitsReport &r, const Options &options)
{
    QJsonObject o;
    o.insert(QStringLiteral("station"), r.station);
    if (!r.measured) {
        o.insert(QStringLiteral("problem"), r.error);
        return o;
    }
    o.insert(QStringLiteral("registers"), r.found.registers);
    o.insert(QStringLiteral("bits"), r.found.bits);
    o.insert(QStringLiteral("probes"), r.found.probes.size());
    o.insert(QStringLiteral("blockSize"), r.suggested);
    o.insert(QStringLiteral("blockSizeWithBits"), r.forBits);
    o.insert(QStringLiteral("config"), QStringLiteral("block-size = %1").arg(r.suggested));
    if (!r.found.problem.isEmpty())
        o.insert(QStringLiteral("problem"), r.found.problem);
    if (r.withItems) {
        QJsonObject scan;
        scan.insert(QStringLiteral("items"), QJsonArray::fromStringList(options.itemTexts));
        scan.insert(QStringLiteral("suggested"),
                    ScanCostJson(r.atSuggested, r.suggested, r.timing));
        scan.insert(QStringLiteral("current"),
                    ScanCostJson(r.atCurrent, options.blockSize, r.timing));
        o.insert(QStringLiteral("scan"), scan);
    }
    return o;
}

// The items of --limits through the driver's address services.
bool ReadItems(const Options &options, DriverApi &api, QList<Item> *items, QString *error)
{
    if (options.itemTexts.isEmpty())
        return true;
    if (!api.Load(options.driverPath)) {
        *error = api.ErrorString();
        return false;
    }
    ItemOptions itemOptions;
    for (const QString &text : options.itemTexts) {
        Item item;
        if (!ParseItem(api, text, itemOptions, &item, error))
            return false;
        items->append(item);
    }
    return true;
}

} // namespace

int RunScan(const QStringList &args)
{
    QCommandLineParser parser;
    AddOptions(parser);
    const QString command = args.value(0);
    int exitCode = 0;
    if (!ParseSubcommand(parser, args, true, &exitCode))
        return exitCode;
    Options options;
    int usage = 0;
    if (!ReadOptions(parser, command, &options, &usage))
        return usage;

    DriverApi api;
    QList<Item> items;
    QString error;
    if (!ReadItems(options, api, &items, &error))
        return UsageError(command, error);
    QSerialPort port;
    if (!OpenPort(port, options.port, &error))
        return UsageError(command, error); // nothing could start, as dvp poll says it
    const bool pty = DeviceBehind(options.port).startsWith(QLatin1String("/dev/pts/"));
    Scanner scanner(port, pty);
    LineStop lineStop;
    StopSignals stop([&scanner, &lineStop] {
        scanner.Stop();
        lineStop = true;
    });
    ScanPlan plan(options.bauds, pty ? QList<SerialFormat>() : options.formats, options.stations,
                  options.turnaroundMs);
    const bool progress = StderrIsTerminal();
    QTextStream out(stdout);
    QList<Found> found;
    int probes = 0;
    Probe probe;
    while (!scanner.Stopped() && plan.Next(&probe)) {
        if (progress)
            ShowProgress(probe, plan.MostLeft() + 1);
        int exception = -1;
        const bool answered = scanner.Run(probe, &exception);
        ++probes;
        plan.Report(probe, answered);
        if (!answered || scanner.Stopped())
            continue;
        found.append(Found { probe, exception });
        if (progress)
            ClearProgress();
        if (!options.json) {
            out << FoundText(found.last(), pty) << "\n";
            out.flush();
        }
        if (options.limits && !probe.rtu)
            break; // the PLC to measure
    }
    if (progress)
        ClearProgress();
    const auto ascii
        = std::find_if(found.begin(), found.end(), [](const Found &f) { return !f.probe.rtu; });
    LimitsReport limits;
    if (options.limits && ascii != found.end() && !scanner.Stopped()) {
        port.close(); // the line takes the port, as polling opens it
        limits = MeasureLimits(options, ascii->probe, lineStop, items, api);
    }
    const bool interrupted = scanner.Stopped();
    if (options.json) {
        QByteArray report = JsonReport(found, probes, interrupted, pty);
        if (options.limits && ascii != found.end() && !interrupted) {
            QJsonObject o = QJsonDocument::fromJson(report).object();
            o.insert(QStringLiteral("limits"), LimitsJson(limits, options));
            report = QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
        }
        out << report;
    } else {
        if (interrupted)
            out << QStringLiteral("interrupted after %1 probes; found so far: %2\n")
                       .arg(probes)
                       .arg(found.size());
        if (found.isEmpty() && !interrupted)
            out << kNothingAnswered << "\n";
        else if (!interrupted)
            out << QStringLiteral("%1 probes, %2 found\n").arg(probes).arg(found.size());
        if (options.limits && ascii != found.end() && !interrupted) {
            for (const QString &line : LimitsLines(limits, options))
                out << line << "\n";
        }
    }
    out.flush();
    // A PLC that speaks only RTU is found, but not reachable by dvp until its port is set.
    const bool reachable
        = std::any_of(found.begin(), found.end(), [](const Found &f) { return !f.probe.rtu; });
    const bool limitsFailed = options.limits && reachable
        && (!limits.measured || limits.found.registers == 0 || interrupted);
    return reachable && !limitsFailed ? kExitFound : kExitNothing;
}
