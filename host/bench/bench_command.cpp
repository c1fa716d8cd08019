// dvp bench: the driver and the host end to end against `dvp sim` on a pty, beside the pty's own
// limit and the wire time of the same traffic at three baud rates.

#include "host/bench/end_to_end.h"
#include "host/bench/gateway_bench.h"
#include "host/bench/paced_bench.h"
#include "host/bench/stations_bench.h"
#include "host/cli/help_text.h"
#include "host/commands.h"
#include "host/driver/driver_api.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>
#include <algorithm>
#include <cstdio>

#ifdef DVP_HAVE_MQTT
// host/bench/mqtt_bench.cpp
int RunMqttBench(DriverApi &api, int seconds, int registers, int scanDelayMs, bool brokerAlone,
                 const QString &mosquittoPath);
#endif

#ifdef DVP_HAVE_OPCUA
// host/bench/opcua_bench.cpp
bool RunOpcuaBench(double seconds, QTextStream &out, QString *error);
#endif

namespace {

constexpr int kBitsPerCharacter = 10; // 7E1: start, 7 data, parity, stop
const int kBauds[] = { 9600, 115200, 921600 };

double PercentileUs(QVector<std::int64_t> ns, double p)
{
    if (ns.isEmpty())
        return 0;
    const int i = qMin(ns.size() - 1, static_cast<int>(p * ns.size()));
    std::nth_element(ns.begin(), ns.begin() + i, ns.end());
    return static_cast<double>(ns.at(i)) / 1000.0;
}

double MaxUs(const QVector<std::int64_t> &ns)
{
    return ns.isEmpty() ? 0 : static_cast<double>(*std::max_element(ns.begin(), ns.end())) / 1000.0;
}

QVector<std::int64_t> RoundTrips(const KindResult &k)
{
    QVector<std::int64_t> ns;
    for (const Exchange &x : k.exchanges)
        ns.append(x.roundTripNs);
    return ns;
}

QVector<std::int64_t> DataComs(const KindResult &k)
{
    QVector<std::int64_t> ns;
    for (const Exchange &x : k.exchanges)
        ns.append(x.dataComNs);
    return ns;
}

qint64 Characters(const KindResult &k)
{
    qint64 chars = 0;
    for (const Exchange &x : k.exchanges)
        chars += x.requestChars + x.answerChars;
    return chars;
}

// Transactions per second over the intervals between the first result and the last.
double Rate(int count, double seconds)
{
    return count > 1 && seconds > 0 ? (count - 1) / seconds : 0;
}

struct Totals
{
    int transactions = 0;
    double seconds = 0;
    double cpuSeconds = 0;
    double pingSeconds = 0;
    double pingCpuSeconds = 0;
    qint64 characters = 0;
    QVector<std::int64_t> roundTrips, dataComs, pings;
};

Totals Sum(const BenchResult &r)
{
    Totals t;
    for (const KindResult &k : r.kinds) {
        t.transactions += k.exchanges.size();
        t.seconds += k.seconds;
        t.cpuSeconds += k.cpuSeconds;
        t.pingSeconds += k.pingSeconds;
        t.pingCpuSeconds += k.pingCpuSeconds;
        t.characters += Characters(k);
        t.roundTrips += RoundTrips(k);
        t.dataComs += DataComs(k);
        t.pings += k.pingNs;
    }
    return t;
}

void PrintReport(QTextStream &out, const BenchOptions &options, const BenchResult &r)
{
    out << QStringLiteral("dvp bench: dvp sim on %1, %2 transactions of each kind, no pacing\n")
               .arg(r.ptyPath)
               .arg(options.transactions);
    out << QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8\n")
               .arg(QStringLiteral("kind"), -44)
               .arg(QStringLiteral("tps"), 7)
               .arg(QStringLiteral("p50 us"), 7)
               .arg(QStringLiteral("p99 us"), 7)
               .arg(QStringLiteral("cpu us/tx"), 9)
               .arg(QStringLiteral("ping tps"), 8)
               .arg(QStringLiteral("ping p50"), 8)
               .arg(QStringLiteral("of ping"), 7);
    for (const KindResult &k : r.kinds) {
        const int n = k.exchanges.size();
        const double tps = Rate(n, k.seconds);
        const double pingTps = Rate(k.pingNs.size(), k.pingSeconds);
        out << QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8%\n")
                   .arg(k.name, -44)
                   .arg(tps, 7, 'f', 0)
                   .arg(PercentileUs(RoundTrips(k), 0.50), 7, 'f', 0)
                   .arg(PercentileUs(RoundTrips(k), 0.99), 7, 'f', 0)
                   .arg(n > 1 ? 1e6 * k.cpuSeconds / (n - 1) : 0.0, 9, 'f', 1)
                   .arg(pingTps, 8, 'f', 0)
                   .arg(PercentileUs(k.pingNs, 0.50), 8, 'f', 0)
                   .arg(pingTps > 0 ? 100.0 * tps / pingTps : 0.0, 6, 'f', 0);
    }

    const Totals t = Sum(r);
    const int intervals = t.transactions - r.kinds.size();
    const double cpuUs = intervals > 0 ? 1e6 * t.cpuSeconds / intervals : 0;
    const double p50 = PercentileUs(t.roundTrips, 0.50);
    const double pingCpuUs = t.pings.isEmpty() ? 0 : 1e6 * t.pingCpuSeconds / t.pings.size();
    const double pingP50 = PercentileUs(t.pings, 0.50);
    // What host and driver add to the pty's own cost, in CPU time and in round-trip time.
    const double addedCpuUs = qMax(0.0, cpuUs - pingCpuUs);
    const double addedUs = qMax(0.0, p50 - pingP50);
    out << QStringLiteral("CPU a transaction: %1 us host + driver, %2 us the bare ping-pong "
                          "(the pty's own cost); round trip p50 %3 us, ping-pong p50 %4 us\n")
               .arg(cpuUs, 0, 'f', 1)
               .arg(pingCpuUs, 0, 'f', 1)
               .arg(p50, 0, 'f', 0)
               .arg(pingP50, 0, 'f', 0);
    out << QStringLiteral("wire time of the same traffic (%1 characters, %2 bits each):\n")
               .arg(t.characters)
               .arg(kBitsPerCharacter);
    for (int baud : kBauds) {
        const double wireUs = t.transactions
            ? 1e6 * static_cast<double>(t.characters) * kBitsPerCharacter / baud / t.transactions
            : 0;
        const auto percent = [wireUs](double us) { return wireUs > 0 ? 100.0 * us / wireUs : 0.0; };
        out << QStringLiteral("  %1 baud: %2 us a transaction; added by host + driver: CPU %3%, "
                              "round trip %4% (all CPU %5%, whole round trip %6%)\n")
                   .arg(baud, 6)
                   .arg(wireUs, 8, 'f', 0)
                   .arg(percent(addedCpuUs), 0, 'f', 2)
                   .arg(percent(addedUs), 0, 'f', 2)
                   .arg(percent(cpuUs), 0, 'f', 2)
                   .arg(percent(p50), 0, 'f', 2);
    }
    out << QStringLiteral("DataCom (end of answer to result): p50 %1 us, p99 %2 us, max %3 us\n")
               .arg(PercentileUs(t.dataComs, 0.50), 0, 'f', 0)
               .arg(PercentileUs(t.dataComs, 0.99), 0, 'f', 0)
               .arg(MaxUs(t.dataComs), 0, 'f', 0);
    if (options.screens > 0) {
        const KindResult &k = r.screensPass;
        out << QStringLiteral("with %1 screens (%2 reads of 16 registers, %3 us apart, beside "
                              "the poll loop), %4: tps %5, round trip p50 %6 us, p99 %7 us\n")
                   .arg(options.screens)
                   .arg(k.screenReadNs.size())
                   .arg(options.screenPauseUs)
                   .arg(k.name)
                   .arg(Rate(k.exchanges.size(), k.seconds), 0, 'f', 0)
                   .arg(PercentileUs(RoundTrips(k), 0.50), 0, 'f', 0)
                   .arg(PercentileUs(RoundTrips(k), 0.99), 0, 'f', 0);
        out << QStringLiteral("  GetRegisterData p50 %1 us, p99 %2 us, max %3 us; DataCom p50 %4 "
                              "us, p99 %5 us, max %6 us\n")
                   .arg(PercentileUs(k.screenReadNs, 0.50), 0, 'f', 2)
                   .arg(PercentileUs(k.screenReadNs, 0.99), 0, 'f', 2)
                   .arg(MaxUs(k.screenReadNs), 0, 'f', 1)
                   .arg(PercentileUs(DataComs(k), 0.50), 0, 'f', 0)
                   .arg(PercentileUs(DataComs(k), 0.99), 0, 'f', 0)
                   .arg(MaxUs(DataComs(k)), 0, 'f', 0);
    }
    const double tps = t.seconds > 0 ? intervals / t.seconds : 0;
    const double pingTps = t.pingSeconds > 0 ? intervals / t.pingSeconds : 0;
    out << QStringLiteral("host rate %1% of the bare ping-pong\n")
               .arg(pingTps > 0 ? 100.0 * tps / pingTps : 0.0, 0, 'f', 0);
    out << QStringLiteral("bench: transactions=%1 tps=%2 p50_us=%3 p99_us=%4 cpu_us_per_tx=%5 "
                          "pty_limit_tps=%6\n")
               .arg(t.transactions)
               .arg(qRound64(tps))
               .arg(qRound64(p50))
               .arg(qRound64(PercentileUs(t.roundTrips, 0.99)))
               .arg(qRound64(cpuUs))
               .arg(qRound64(pingTps));
}

bool PositiveOption(const QCommandLineParser &parser, const QString &name, int min, int *value)
{
    bool ok = false;
    const int v = parser.value(name).toInt(&ok);
    if (!ok || v < min) {
        std::fprintf(stderr, "dvp bench: --%s takes a whole number of at least %d, not '%s'\n",
                     qPrintable(name), min, qPrintable(parser.value(name)));
        return false;
    }
    *value = v;
    return true;
}

} // namespace

int RunBench(const QStringList &args)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Polls `dvp sim` on a pty as fast as it answers, through the loaded driver and the poll\n"
        "session of `dvp poll`: a 16-register read, a 16-group bit read, 8 32-bit counters, a\n"
        "read across D4096 and a single-coil write, each N times. Then the same frame sizes as\n"
        "a bare ping-pong between the same two processes, the pty's own limit. Prints rates,\n"
        "round trips (request written to DataCom's result), the CPU time of host and driver a\n"
        "transaction, the wire time at 9600, 115200 and 921600 baud, and last a line\n"
        "bench: transactions=N tps=N p50_us=N p99_us=N cpu_us_per_tx=N pty_limit_tps=N"));
    parser.addOptions({
        { { QStringLiteral("n"), QStringLiteral("transactions") },
          QStringLiteral("Transactions of each kind (default 3000)."),
          QStringLiteral("N"),
          QStringLiteral("3000") },
        { QStringLiteral("screens"),
          QStringLiteral("Then a pass of the first kind with N screen threads reading 16 "
                         "registers and writing now and then; GetRegisterData's and DataCom's "
                         "times are reported (default 0)."),
          QStringLiteral("N"), QStringLiteral("0") },
        { QStringLiteral("screen-pause-us"),
          QStringLiteral("Each screen's pause between two reads, in microseconds; 0 reads "
                         "without a pause (default 100)."),
          QStringLiteral("US"), QStringLiteral("100") },
        { { QStringLiteral("t"), QStringLiteral("timeout") },
          QStringLiteral("Answer timeout in ms (default 1000)."),
          QStringLiteral("MS"),
          QStringLiteral("1000") },
        { QStringLiteral("driver"),
          QStringLiteral("The driver library (default: the one beside dvp)."),
          QStringLiteral("PATH") },
        { QStringLiteral("mqtt"),
          QStringLiteral("Instead: dvp serve's MQTT front end into a mosquitto started here, "
                         "--mqtt-registers registers changing every scan; decode-to-delivery "
                         "p50/p99 and whether every publication arrived.") },
        { QStringLiteral("mqtt-seconds"),
          QStringLiteral("How long the MQTT run lasts (default 60)."), QStringLiteral("S"),
          QStringLiteral("60") },
        { QStringLiteral("mqtt-registers"),
          QStringLiteral("Registers polled and changed every scan (default 1000)."),
          QStringLiteral("N"), QStringLiteral("1000") },
        { QStringLiteral("mqtt-scan-delay"),
          QStringLiteral("Pause between two scans in ms (default 48: about 20 scans a second)."),
          QStringLiteral("MS"), QStringLiteral("48") },
        { QStringLiteral("mqtt-broker-alone"),
          QStringLiteral("With --mqtt: the same topics and payloads from a plain libmosquitto "
                         "client, a block at a time, no PLC and no front end: what mosquitto "
                         "and the subscriber alone cost.") },
        { QStringLiteral("mosquitto"),
          QStringLiteral("The broker program (default /usr/sbin/mosquitto)."),
          QStringLiteral("PATH"), QStringLiteral("/usr/sbin/mosquitto") },
        { QStringLiteral("sim"),
          QStringLiteral("The dvp executable whose `sim --pty --pingpong` is the far end "
                         "(default: this one)."),
          QStringLiteral("PATH") },
        { QStringLiteral("gateway"),
          QStringLiteral("Instead: mirror-served Modbus TCP reads of `dvp serve --modbus-tcp` "
                         "with 1, 4 and 16 clients beside pymodbus's TCP server (Debian's "
                         "python3-pymodbus), and the serial frames per TCP request.") },
        { QStringLiteral("opcua"),
          QStringLiteral("Instead: reads of 100 tags per call from 16 sessions of dvp serve's "
                         "OPC UA server beside a plain open62541 server, and 10,000 monitored "
                         "items on 1,000 tags changing every scan.") },
        { QStringLiteral("seconds"),
          QStringLiteral("With --gateway, --opcua or --stations: seconds of each pass (default 2)."),
          QStringLiteral("S"), QStringLiteral("2") },
        { QStringLiteral("stations"),
          QStringLiteral("Instead: a multi-drop line of stations 1..4, alone, with station 5 "
                         "absent and with station 4 falling silent mid-run; the live stations' "
                         "scan rate, also between probes, and what the probes cost (timeout "
                         "200 ms unless -t, retries 2).") },
        { QStringLiteral("paced"),
          QStringLiteral("Instead: the scan time of D0:1000 on a pty paced both ways (dvp sim "
                         "--pace BAUD --pace-requests, reads of up to 100 registers) at block "
                         "size 16 and at --block-size auto, beside the wire limit of each.") },
        { QStringLiteral("pace"),
          QStringLiteral("With --paced: the line's baud rate (default 9600)."),
          QStringLiteral("BAUD"), QStringLiteral("9600") },
        { QStringLiteral("paced-scans"),
          QStringLiteral("With --paced: scans measured in each case, after the first (default "
                         "3)."),
          QStringLiteral("N"), QStringLiteral("3") },
    });
    parser.addHelpOption();
    if (!parser.parse(args)) {
        std::fprintf(stderr, "dvp bench: %s\n", qPrintable(parser.errorText()));
        return 2;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        QTextStream(stdout) << SubcommandHelp(parser, args.value(0));
        return 0;
    }
    if (!parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "dvp bench: unexpected argument '%s'\n",
                     qPrintable(parser.positionalArguments().first()));
        return 2;
    }
    if (parser.isSet(QStringLiteral("opcua"))) {
#ifdef DVP_HAVE_OPCUA
        bool ok = false;
        const double seconds = parser.value(QStringLiteral("seconds")).toDouble(&ok);
        if (!ok || seconds <= 0 || seconds > 600) {
            std::fprintf(stderr, "dvp bench: --seconds takes a number above 0 and up to 600\n");
            return 2;
        }
        QTextStream out(stdout);
        QString error;
        if (!RunOpcuaBench(seconds, out, &error)) {
            out.flush();
            std::fprintf(stderr, "dvp bench: %s\n", qPrintable(error));
            return 1;
        }
        return 0;
#else
        std::fprintf(stderr, "dvp bench: this dvp was built without open62541\n");
        return 2;
#endif
    }
    if (parser.isSet(QStringLiteral("gateway"))) {
        GatewayBenchOptions g;
        bool ok = false;
        g.seconds = parser.value(QStringLiteral("seconds")).toDouble(&ok);
        if (!ok || g.seconds <= 0 || g.seconds > 600) {
            std::fprintf(stderr, "dvp bench: --seconds takes a number above 0 and up to 600\n");
            return 2;
        }
        g.program = parser.isSet(QStringLiteral("sim")) ? parser.value(QStringLiteral("sim"))
                                                        : QCoreApplication::applicationFilePath();
        QTextStream out(stdout);
        QString error;
        if (!RunGatewayBench(g, out, &error)) {
            out.flush();
            std::fprintf(stderr, "dvp bench: %s\n", qPrintable(error));
            return 1;
        }
        return 0;
    }
    BenchOptions options;
    if (parser.isSet(QStringLiteral("stations"))) {
        StationsBenchOptions s;
        bool ok = false;
        s.seconds = parser.value(QStringLiteral("seconds")).toDouble(&ok);
        if (!ok || s.seconds <= 0 || s.seconds > 600) {
            std::fprintf(stderr, "dvp bench: --seconds takes a number above 0 and up to 600\n");
            return 2;
        }
        s.program = parser.isSet(QStringLiteral("sim")) ? parser.value(QStringLiteral("sim"))
                                                        : QCoreApplication::applicationFilePath();
        if (parser.isSet(QStringLiteral("timeout"))
            && !PositiveOption(parser, QStringLiteral("timeout"), 1, &s.timeoutMs))
            return 2;
        DriverApi api;
        if (!api.Load(parser.value(QStringLiteral("driver")))) {
            std::fprintf(stderr, "dvp bench: %s\n", qPrintable(api.ErrorString()));
            return 2;
        }
        QTextStream out(stdout);
        QString error;
        if (!RunStationsBench(api, s, out, &error)) {
            out.flush();
            std::fprintf(stderr, "dvp bench: %s\n", qPrintable(error));
            return 1;
        }
        return 0;
    }
    if (!PositiveOption(parser, QStringLiteral("transactions"), 2, &options.transactions)
        || !PositiveOption(parser, QStringLiteral("screens"), 0, &options.screens)
        || !PositiveOption(parser, QStringLiteral("screen-pause-us"), 0, &options.screenPauseUs)
        || !PositiveOption(parser, QStringLiteral("timeout"), 1, &options.timeoutMs))
        return 2;
    options.driverPath = parser.value(QStringLiteral("driver"));
    options.simProgram = parser.value(QStringLiteral("sim"));

    QString error;
    DriverApi api;
    if (!api.Load(options.driverPath)) {
        std::fprintf(stderr, "dvp bench: %s\n", qPrintable(api.ErrorString()));
        return 2;
    }
    if (parser.isSet(QStringLiteral("paced"))) {
        PacedBenchOptions p;
        if (!PositiveOption(parser, QStringLiteral("pace"), 300, &p.baud)
            || !PositiveOption(parser, QStringLiteral("paced-scans"), 1, &p.scans))
            return 2;
        p.program = parser.isSet(QStringLiteral("sim")) ? parser.value(QStringLiteral("sim"))
                                                        : QCoreApplication::applicationFilePath();
        QTextStream out(stdout);
        if (!RunPacedBench(api, p, out, &error)) {
            out.flush();
            std::fprintf(stderr, "dvp bench: %s\n", qPrintable(error));
            return 1;
        }
        return 0;
    }
    if (parser.isSet(QStringLiteral("mqtt"))) {
#ifdef DVP_HAVE_MQTT
        int seconds = 0, registers = 0, delay = 0;
        if (!PositiveOption(parser, QStringLiteral("mqtt-seconds"), 1, &seconds)
            || !PositiveOption(parser, QStringLiteral("mqtt-registers"), 1, &registers)
            || !PositiveOption(parser, QStringLiteral("mqtt-scan-delay"), 0, &delay))
            return 2;
        return RunMqttBench(api, seconds, qMin(registers, 9000), delay,
                            parser.isSet(QStringLiteral("mqtt-broker-alone")),
                            parser.value(QStringLiteral("mosquitto")));
#else
        std::fprintf(stderr, "dvp bench: this dvp was built without libmosquitto\n");
        return 2;
#endif
    }
    BenchResult result;
    if (!RunEndToEnd(api, options, &result, &error)) {
        std::fprintf(stderr, "dvp bench: %s\n", qPrintable(error));
        return 1;
    }
    QTextStream out(stdout);
    PrintReport(out, options, result);
    return 0;
}
