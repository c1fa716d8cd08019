// dvp bench --mqtt: from a value's decode to its delivery at a subscriber, through dvp serve's
// MQTT front end and Debian's mosquitto on the loopback.
//
// The PLC is the simulated one inside this process, behind a line whose device answers every
// request at once, so the figures are the front end's and the broker's, not a pty's. Every
// register of the polled range gets a new value at every scan end (the scan's number), so each
// scan publishes every element. An observer placed before the front end notes when each
// block's answer was decoded; the subscriber, a libmosquitto client of its own, looks the value
// up on arrival. A backlog shows as a p99 that grows from one interval to the next and as
// publications not delivered by the end.

#include "host/bench/bench_child.h"
#include "host/commands.h"
#include "host/driver/driver_api.h"
#include "host/items/items.h"
#include "host/line/line.h"
#include "host/mqtt/mqtt_bridge.h"
#include "host/poll/poll_session.h"
#include "sim/plc_stations.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QIODevice>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mosquitto.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <vector>

namespace {

constexpr int kBlock = 100; // registers per read request
constexpr int kValues = 65536; // a register's values, the scan number modulo this

// The simulated PLC as a device: every request frame written is answered at once.
class SimDevice : public QIODevice
{
public:
    explicit SimDevice(PlcStations &plc)
        : m_plc(plc)
    {
    }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return m_out.size() + QIODevice::bytesAvailable(); }
    bool waitForReadyRead(int) override { return !m_out.isEmpty(); }
    bool waitForBytesWritten(int) override { return true; }

protected:
    qint64 readData(char *data, qint64 max) override
    {
        const qint64 n = std::min<qint64>(max, m_out.size());
        std::copy(m_out.constData(), m_out.constData() + n, data);
        m_out.remove(0, static_cast<int>(n));
        return n;
    }
    qint64 writeData(const char *data, qint64 size) override
    {
        m_in.append(data, static_cast<int>(size));
        for (int lf = m_in.indexOf('\n'); lf >= 0; lf = m_in.indexOf('\n')) {
            m_out += m_plc.Answer(m_in.left(lf + 1));
            m_in.remove(0, lf + 1);
        }
        return size;
    }

private:
    PlcStations &m_plc;
    QByteArray m_in, m_out;
};

class SimLine : public Line
{
public:
    SimLine(const LineSettings &settings, PlcStations &plc)
        : Line(settings)
        , m_device(plc)
    {
    }
    bool Open() override { return m_device.open(QIODevice::ReadWrite); }

protected:
    QIODevice *Device() const override { return const_cast<SimDevice *>(&m_device); }
    bool DeviceFailed() const override { return false; }
    QString DeviceError() const override { return QString(); }

private:
    SimDevice m_device;
};

// When each block of each value was decoded (or, for the broker alone, handed to the client),
// looked up by the subscriber on arrival.
class DecodeStamps
{
public:
    explicit DecodeStamps(int registers)
        : m_blocks((registers + kBlock - 1) / kBlock)
        , m_ns(static_cast<std::size_t>(kValues) * m_blocks)
    {
    }
    void Stamp(int value, int block)
    {
        Slot(value, block).store(SteadyNs(), std::memory_order_relaxed);
    }
    std::int64_t DecodedNs(int value, int element)
    {
        return Slot(value, element / kBlock).load(std::memory_order_relaxed);
    }

private:
    std::atomic<std::int64_t> &Slot(int value, int block)
    {
        return m_ns[static_cast<std::size_t>(value) * m_blocks + block];
    }
    int m_blocks;
    std::vector<std::atomic<std::int64_t>> m_ns;
};

// On the poll thread, before the front end: when each block was decoded, and a new value in
// every register at every scan end.
class Stamper : public PollObserver
{
public:
    Stamper(PlcStations &plc, int registers, DecodeStamps &stamps)
        : m_plc(plc)
        , m_registers(registers)
        , m_stamps(stamps)
    {
    }
    void OnTransaction(const Transaction &t) override
    {
        if (t.result != 1 || t.var.operation != 0 || t.var.regType != QLatin1String("D"))
            return;
        m_stamps.Stamp(m_value, t.var.start / kBlock);
    }
    void OnScanEnd(qint64 scan, const LineStats &) override
    {
        m_value = static_cast<int>(scan % kValues);
        for (int r = 0; r < m_registers; ++r)
            m_plc.Memory(1)->SetWord(QStringLiteral("D"), r, static_cast<std::uint16_t>(m_value));
    }

private:
    PlcStations &m_plc;
    int m_registers;
    DecodeStamps &m_stamps;
    int m_value = 0; // poll thread
};

struct Delivery
{
    std::int64_t atNs;
    std::int64_t latencyNs;
};

class Subscriber
{
public:
    Subscriber(DecodeStamps &stamps, const QByteArray &prefix)
        : m_stamps(stamps)
        , m_prefix(prefix + '/')
    {
    }
    ~Subscriber()
    {
        if (m_mosq) {
            mosquitto_disconnect(m_mosq);
            mosquitto_loop_stop(m_mosq, false);
            mosquitto_destroy(m_mosq);
        }
    }
    bool Start(int port)
    {
        m_mosq = mosquitto_new(nullptr, true, this);
        mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_message_callback_set(m_mosq,
                                       [](mosquitto *, void *obj, const mosquitto_message *m) {
                                           static_cast<Subscriber *>(obj)->OnMessage(m);
                                       });
        if (mosquitto_connect(m_mosq, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS)
            return false;
        const QByteArray topic = m_prefix + '+';
        mosquitto_subscribe(m_mosq, nullptr, topic.constData(), 0);
        return mosquitto_loop_start(m_mosq) == MOSQ_ERR_SUCCESS;
    }
    void Measure(bool on) { m_measuring = on; }
    std::vector<Delivery> Take()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_deliveries;
    }
    qint64 Received() const { return m_received; }

private:
    void OnMessage(const mosquitto_message *m)
    {
        const std::int64_t now = SteadyNs();
        ++m_received;
        if (!m_measuring)
            return;
        const QByteArray topic(m->topic);
        const QByteArray payload(static_cast<const char *>(m->payload), m->payloadlen);
        const int at = payload.indexOf("\"value\":");
        if (!topic.startsWith(m_prefix + 'D') || at < 0)
            return;
        const int element = topic.mid(m_prefix.size() + 1).toInt();
        const int end = payload.indexOf(',', at);
        const int value = payload.mid(at + 8, end - at - 8).toInt();
        const std::int64_t decoded = m_stamps.DecodedNs(value, element);
        if (decoded <= 0)
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_deliveries.push_back({ now, now - decoded });
    }
    DecodeStamps &m_stamps;
    QByteArray m_prefix;
    mosquitto *m_mosq = nullptr;
    std::atomic_bool m_measuring { false };
    std::atomic<qint64> m_received { 0 };
    std::mutex m_mutex;
    std::vector<Delivery> m_deliveries;
};

double PercentileMs(std::vector<std::int64_t> ns, double p)
{
    if (ns.empty())
        return 0;
    const std::size_t i = std::min(ns.size() - 1, static_cast<std::size_t>(p * ns.size()));
    std::nth_element(ns.begin(), ns.begin() + static_cast<long>(i), ns.end());
    return static_cast<double>(ns[i]) / 1e6;
}

int FreePort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// How often a broker is started on another free port when the one picked was taken meanwhile
// by another program (tests run in parallel) before mosquitto could bind it.
constexpr int kBrokerAttempts = 5;

// mosquitto on a free loopback port, logging to a file of `dir`: the port once its log says it
// runs (its listener bound), or 0 (and *error) when no attempt got that far. The port cannot be
// left to mosquitto (it has no port 0), so a port taken between the pick and the bind shows as
// mosquitto exiting with "Address already in use", and another port is tried.
int StartBroker(QProcess *broker, const QTemporaryDir &dir, const QString &mosquittoPath,
                QString *error)
{
    // Started as root, mosquitto runs as its own user, who reads the config and writes the log.
    QFile::setPermissions(dir.path(),
                          QFile::ReadOwner | QFile::ExeOwner | QFile::WriteOwner | QFile::ReadOther
                              | QFile::ExeOther | QFile::WriteOther);
    for (int attempt = 1; attempt <= kBrokerAttempts; ++attempt) {
        const int port = FreePort();
        const QString logPath = dir.filePath(QStringLiteral("mosquitto-%1.log").arg(attempt));
        QFile conf(dir.filePath(QStringLiteral("mosquitto.conf")));
        if (!conf.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            *error = QStringLiteral("cannot write the broker's config");
            return 0;
        }
        conf.write(QStringLiteral("listener %1 127.0.0.1\nallow_anonymous true\npersistence false\n"
                                  "set_tcp_nodelay true\nlog_dest file %2\nlog_type error\n"
                                  "log_type information\n")
                       .arg(port)
                       .arg(logPath)
                       .toUtf8());
        conf.close();
        QFile::setPermissions(conf.fileName(),
                              QFile::ReadOwner | QFile::ReadOther | QFile::ReadGroup);
        broker->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        broker->start(mosquittoPath, { QStringLiteral("-c"), conf.fileName() });
        if (!broker->waitForStarted(5000)) {
            *error
                = QStringLiteral("%1 did not start: %2").arg(mosquittoPath, broker->errorString());
            return 0;
        }
        QElapsedTimer t;
        t.start();
        QByteArray log;
        while (t.elapsed() < 10000 && broker->state() == QProcess::Running) {
            QFile file(logPath);
            if (file.open(QIODevice::ReadOnly))
                log = file.readAll();
            if (log.contains(" running"))
                return port;
            broker->waitForFinished(20);
        }
        if (broker->state() == QProcess::Running) {
            *error = QStringLiteral("%1 did not say it runs on 127.0.0.1:%2 within 10 s")
                         .arg(mosquittoPath)
                         .arg(port);
            broker->kill();
            broker->waitForFinished(5000);
            return 0;
        }
        *error = QStringLiteral("%1 did not start on 127.0.0.1:%2: %3")
                     .arg(mosquittoPath)
                     .arg(port)
                     .arg(QString::fromUtf8(log.trimmed()).section(QLatin1Char('\n'), -1));
    }
    return 0;
}

struct RunFigures
{
    double elapsedS = 0;
    qint64 scans = 0; // scans, or the broker alone's bursts
    qint64 published = 0;
    qint64 received = 0;
    std::int64_t startNs = 0; // SteadyNs() when counting began
};

// The same topics and payloads, without the PLC, the driver and the front end: a plain
// libmosquitto client that hands over each block of kBlock elements at once (one write to the
// socket, corked as the front end does), then pauses as a scan does. What mosquitto and the
// subscriber alone cost, the floor of the front end's figures.
bool RunBrokerAlone(int port, int seconds, int registers, int pauseMs, DecodeStamps &stamps,
                    Subscriber &subscriber, RunFigures *figures)
{
    mosquitto *mosq = mosquitto_new("dvp-bench-alone", true, nullptr);
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    if (mosquitto_connect(mosq, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) {
        mosquitto_destroy(mosq);
        return false;
    }
    const int fd = mosquitto_socket(mosq);
    QVector<QByteArray> topics;
    for (int r = 0; r < registers; ++r)
        topics.append("bench/D" + QByteArray::number(r));
    const auto publishAll = [&](int value) {
        for (int first = 0; first < registers; first += kBlock) {
            stamps.Stamp(value, first / kBlock);
            const QByteArray payload = ItemPayload(value, true, Quality::Good,
                                                   UtcMsText(QDateTime::currentMSecsSinceEpoch()));
            int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
            // Without a network thread, each publish is written at once.
            for (int r = first; r < std::min(registers, first + kBlock); ++r)
                mosquitto_publish(mosq, nullptr, topics.at(r).constData(), payload.size(),
                                  payload.constData(), 0, true);
            on = 0;
            setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
            figures->published += std::min(registers, first + kBlock) - first;
        }
        mosquitto_loop(mosq, 0, 1); // keepalive and whatever came back
    };
    publishAll(0);
    QThread::msleep(1000);
    figures->published = 0;
    const qint64 received0 = subscriber.Received();
    subscriber.Measure(true);
    QElapsedTimer run;
    run.start();
    figures->startNs = SteadyNs();
    for (int value = 1; run.elapsed() < qint64(seconds) * 1000; ++value) {
        publishAll(value % kValues);
        ++figures->scans;
        QThread::msleep(static_cast<unsigned long>(pauseMs));
    }
    figures->elapsedS = run.elapsed() / 1000.0;
    QThread::msleep(1000); // what is still on its way arrives
    subscriber.Measure(false);
    figures->received = subscriber.Received() - received0;
    mosquitto_disconnect(mosq);
    mosquitto_destroy(mosq);
    return true;
}

// The front end's run: the in-process PLC polled by the session, the front end publishing.
bool RunThroughFrontEnd(DriverApi &api, int port, int seconds, int registers, int scanDelayMs,
                        DecodeStamps &stamps, Subscriber &subscriber, RunFigures *figures,
                        QString *error)
{
    PlcStations plc({ 1 });
    PollSettings settings;
    settings.line.port = QStringLiteral("in-process PLC");
    settings.blockSize = kBlock;
    settings.scanDelayMs = scanDelayMs;
    PollSession session(api, settings);
    Item item;
    ItemOptions itemOptions;
    if (!ParseItem(api, QStringLiteral("D0:%1").arg(registers), itemOptions, &item, error))
        return false;
    session.SetItems({ item });
    Stamper stamper(plc, registers, stamps);
    session.AddObserver(&stamper);
    MqttConfig config;
    config.enabled = true;
    config.host = QStringLiteral("127.0.0.1");
    config.port = port;
    config.prefix = QStringLiteral("bench");
    config.clientId = QStringLiteral("dvp-bench");
    config.heartbeatS = 86400;
    config.statsS = 86400;
    MqttBridge bridge(
        session, config, { item }, [](const Item &, std::uint32_t v) { return qint64(v); }, true);
    session.AddObserver(&bridge);
    if (!bridge.Check(error))
        return false;
    if (!session.Start(error, [&] { return std::make_unique<SimLine>(settings.line, plc); })
        || !bridge.Start(error))
        return false;
    QThread::msleep(1000); // the first scan, "online" and the first publication of everything
    const qint64 published0 = bridge.Published();
    const qint64 received0 = subscriber.Received();
    const qint64 scans0 = session.Scans();
    subscriber.Measure(true);
    QElapsedTimer run;
    run.start();
    figures->startNs = SteadyNs();
    // The front end's heartbeat, statistics and resynchronisation run on this thread's timer.
    while (run.elapsed() < qint64(seconds) * 1000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(20);
    }
    const double elapsed = run.elapsed() / 1000.0;
    const qint64 scans = session.Scans() - scans0;
    session.Stop();
    QThread::msleep(1000); // what is still on its way arrives
    subscriber.Measure(false);
    const qint64 published = bridge.Published() - published0;
    const qint64 received = subscriber.Received() - received0;
    bridge.Stop();

    figures->elapsedS = elapsed;
    figures->scans = scans;
    figures->published = published;
    figures->received = received;
    return true;
}

} // namespace

int RunMqttBench(DriverApi &api, int seconds, int registers, int scanDelayMs, bool brokerAlone,
                 const QString &mosquittoPath)
{
    QTemporaryDir dir;
    QProcess broker;
    QString brokerError;
    const int port = StartBroker(&broker, dir, mosquittoPath, &brokerError);
    if (port == 0) {
        std::fprintf(stderr, "dvp bench: %s\n", qPrintable(brokerError));
        return 2;
    }

    DecodeStamps stamps(registers);
    Subscriber subscriber(stamps, "bench");
    RunFigures figures;
    QString error;
    if (!subscriber.Start(port)) {
        std::fprintf(stderr, "dvp bench: the subscriber cannot connect to 127.0.0.1:%d\n", port);
        return 2;
    }
    if (brokerAlone) {
        if (!RunBrokerAlone(port, seconds, registers, scanDelayMs, stamps, subscriber, &figures)) {
            std::fprintf(stderr, "dvp bench: cannot connect to 127.0.0.1:%d\n", port);
            return 2;
        }
    } else if (!RunThroughFrontEnd(api, port, seconds, registers, scanDelayMs, stamps, subscriber,
                                   &figures, &error)) {
        std::fprintf(stderr, "dvp bench: %s\n", qPrintable(error));
        return 2;
    }

    const std::vector<Delivery> deliveries = subscriber.Take();
    std::vector<std::int64_t> all;
    for (const Delivery &d : deliveries)
        all.push_back(d.latencyNs);
    if (brokerAlone)
        std::printf("dvp bench --mqtt --mqtt-broker-alone: %d registers a burst, blocks of %d "
                    "handed to mosquitto at once by a plain libmosquitto client, no PLC, no "
                    "front end, QoS 0\n",
                    registers, kBlock);
    else
        std::printf("dvp bench --mqtt: %d registers changing every scan, blocks of %d, mosquitto "
                    "on the loopback, QoS 0\n",
                    registers, kBlock);
    const double elapsed = std::max(figures.elapsedS, 0.001);
    std::printf("  %.1f s, %lld %s (%.1f a second), %lld publications (%.0f a second), "
                "%lld delivered\n",
                elapsed, static_cast<long long>(figures.scans), brokerAlone ? "bursts" : "scans",
                figures.scans / elapsed, static_cast<long long>(figures.published),
                figures.published / elapsed, static_cast<long long>(figures.received));
    std::printf("  decode to delivery: p50 %.3f ms, p99 %.3f ms, max %.3f ms (%zu samples)\n",
                PercentileMs(all, 0.5), PercentileMs(all, 0.99), PercentileMs(all, 1.0),
                all.size());
    // The p99 of each tenth of the run: a growing queue shows as a rising row.
    const std::int64_t startNs = figures.startNs;
    const std::int64_t sliceNs = std::max<std::int64_t>(1, (SteadyNs() - startNs) / 10);
    std::printf("  p99 by tenth of the run (ms):");
    for (int s = 0; s < 10; ++s) {
        std::vector<std::int64_t> part;
        for (const Delivery &d : deliveries)
            if ((d.atNs - startNs) / sliceNs == s)
                part.push_back(d.latencyNs);
        std::printf(" %.2f", PercentileMs(part, 0.99));
    }
    std::printf("\n");
    broker.terminate();
    broker.waitForFinished(5000);
    // Publications in flight when the count began arrive in it too: at least as many arrived as
    // were sent while counting, or some were lost.
    return figures.received >= figures.published ? 0 : 1;
}
