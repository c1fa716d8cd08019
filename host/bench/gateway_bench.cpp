#include "host/bench/gateway_bench.h"

#include <QtGlobal>

#ifndef Q_OS_UNIX

bool RunGatewayBench(const GatewayBenchOptions &, QTextStream &, QString *error)
{
    *error = QStringLiteral("--gateway runs on Unix only: its server, dvp serve, is built there");
    return false;
}

#else

#include "host/bench/bench_child.h"
#include "host/gateway/mbap.h"
#include "protocol/modbus_pdu.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const int kClientCounts[] = { 1, 4, 16 };
constexpr std::uint16_t kAddress = 0x1000; // D0
constexpr int kRegisters = 16;

// pymodbus's TCP server with a datastore holding the registers read; prints its port once it
// listens. The server binds port 0 itself (a port picked beforehand could be taken by another
// program before the server binds it): its event loop's create_server reports the port. Its
// client package wants serial modules even for TCP, so stand-ins fill in where they are missing.
const char kPymodbusServer[] = R"(
import asyncio, sys, types
for name in ('serial', 'serial_asyncio'):
    try:
        __import__(name)
    except ImportError:
        stub = types.ModuleType(name)
        stub.create_serial_connection = None
        sys.modules[name] = stub
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusSlaveContext, ModbusServerContext
from pymodbus.server import StartTcpServer
create_server = asyncio.base_events.BaseEventLoop.create_server
async def reporting_create_server(self, *args, **kwargs):
    server = await create_server(self, *args, **kwargs)
    print(server.sockets[0].getsockname()[1], flush=True)
    return server
asyncio.base_events.BaseEventLoop.create_server = reporting_create_server
store = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, [7] * 0x1100))
StartTcpServer(context=ModbusServerContext(slaves=store, single=True), address=('127.0.0.1', 0))
)";

int Connect(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A server that stops answering fails the pass instead of holding it.
    timeval wait {};
    wait.tv_sec = 5;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return fd;
}

// One answer frame into `into` (room for the longest): as many bytes as come at once, most
// often the whole frame in one call, then the rest its header announces. The bytes of the frame
// taken, or 0 when the connection failed or the header is no Modbus TCP header.
int ReceiveFrame(int fd, char *into, int room)
{
    int got = 0;
    int want = kMbapHeaderSize;
    while (got < want) {
        const ssize_t n = recv(fd, into + got, static_cast<size_t>(room - got), 0);
        if (n <= 0)
            return 0;
        got += static_cast<int>(n);
        if (got >= kMbapHeaderSize) {
            const int length = Word16At(QByteArray::fromRawData(into, kMbapHeaderSize), 4);
            if (length < kMinMbapLength || length > kMaxMbapLength)
                return 0;
            want = kMbapHeaderSize - 1 + length;
        }
    }
    return got == want ? got : 0; // one request at a time: nothing may follow the answer
}

// One request and its whole answer; false when the connection failed or the answer is no
// read answer of this transaction (an exception included).
bool AskOnce(int fd, std::uint16_t transaction)
{
    QByteArray pdu;
    pdu.append(static_cast<char>(kReadHoldingRegisters));
    AppendWord16(pdu, kAddress);
    AppendWord16(pdu, kRegisters);
    const QByteArray request = MbapAnswer(transaction, 1, pdu);
    if (send(fd, request.constData(), static_cast<size_t>(request.size()), 0) != request.size())
        return false;
    char answer[kMbapHeaderSize + kMaxMbapLength];
    const int size = ReceiveFrame(fd, answer, static_cast<int>(sizeof answer));
    if (size == 0) {
        std::fprintf(stderr, "gateway bench: transaction %u: no answer\n", transaction);
        return false;
    }
    const QByteArray frame = QByteArray::fromRawData(answer, size);
    const bool ok = Word16At(frame, 0) == transaction
        && answer[kMbapHeaderSize] == kReadHoldingRegisters
        && size == kMbapHeaderSize + 2 + 2 * kRegisters;
    if (!ok)
        std::fprintf(stderr, "gateway bench: transaction %u answered %s\n", transaction,
                     frame.toHex().constData());
    return ok;
}

struct Pass
{
    std::vector<std::int64_t> ns;
    double seconds = 0;
    double clientCpuSeconds = 0; // the client threads' own CPU time
    bool failed = false;
};

double ThreadCpuSeconds()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// `clients` threads, each asking one request after the other for `seconds`.
Pass RunClients(int port, int clients, double seconds)
{
    std::vector<std::vector<std::int64_t>> each(static_cast<size_t>(clients));
    std::vector<double> cpu(static_cast<size_t>(clients), 0.0);
    std::atomic_bool failed { false };
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            const int fd = Connect(port);
            if (fd < 0) {
                failed = true;
                return;
            }
            std::uint16_t transaction = 0;
            const double cpuStart = ThreadCpuSeconds();
            while (Clock::now() < end && !failed) {
                const auto t0 = Clock::now();
                if (!AskOnce(fd, ++transaction)) {
                    failed = true;
                    break;
                }
                each[static_cast<size_t>(c)].push_back(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0)
                        .count());
            }
            cpu[static_cast<size_t>(c)] = ThreadCpuSeconds() - cpuStart;
            close(fd);
        });
    }
    for (std::thread &t : threads)
        t.join();
    Pass pass;
    pass.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    pass.failed = failed;
    for (const auto &v : each)
        pass.ns.insert(pass.ns.end(), v.begin(), v.end());
    for (double s : cpu)
        pass.clientCpuSeconds += s;
    return pass;
}

// The client threads' CPU per request, and the share of their time they were running rather
// than waiting for the server: far below 100 %, the client is not what limits the rate.
QString ClientLoad(const Pass &pass, int clients)
{
    if (pass.ns.empty() || pass.seconds <= 0)
        return QStringLiteral("-");
    return QStringLiteral("%1 us, %2 %")
        .arg(pass.clientCpuSeconds * 1e6 / static_cast<double>(pass.ns.size()), 0, 'f', 1)
        .arg(100.0 * pass.clientCpuSeconds / (clients * pass.seconds), 0, 'f', 0);
}

double PercentileUs(std::vector<std::int64_t> ns, double p)
{
    if (ns.empty())
        return 0;
    const size_t i
        = std::min(ns.size() - 1, static_cast<size_t>(p * static_cast<double>(ns.size())));
    std::nth_element(ns.begin(), ns.begin() + static_cast<long>(i), ns.end());
    return static_cast<double>(ns[i]) / 1000.0;
}

int SimFrames(const QString &log)
{
    QFile f(log);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    int frames = 0;
    while (!f.atEnd()) {
        const QByteArray line = f.readLine();
        const int space = line.indexOf(' ');
        frames += space > 0 && line.mid(space + 1, 3) == "rx " ? 1 : 0;
    }
    return frames;
}

} // namespace

bool RunGatewayBench(const GatewayBenchOptions &options, QTextStream &out, QString *error)
{
    QTemporaryDir dir;
    const QString simLog = dir.filePath(QStringLiteral("sim.log"));
    BenchChild sim;
    QString pty;
    if (!sim.Start(options.program,
                   { QStringLiteral("sim"), QStringLiteral("--pty"), QStringLiteral("--pace"),
                     QStringLiteral("115200"), QStringLiteral("--log"), simLog },
                   QStringLiteral("^(/dev/\\S+)$"), &pty, error))
        return false;
    BenchChild serve;
    QString gatewayPort;
    if (!serve.Start(options.program,
                     { QStringLiteral("serve"), QStringLiteral("--port"), pty,
                       QStringLiteral("--modbus-tcp"), QStringLiteral("127.0.0.1:0"),
                       QStringLiteral("D0:%1").arg(kRegisters) },
                     QStringLiteral("Modbus TCP at 127\\.0\\.0\\.1:(\\d+)"), &gatewayPort, error))
        return false;
    BenchChild pymodbus;
    QString pymodbusPort;
    const bool havePymodbus
        = pymodbus.Start(options.python, { QStringLiteral("-c"), QLatin1String(kPymodbusServer) },
                         QStringLiteral("^(\\d+)$"), &pymodbusPort, error);
    if (!havePymodbus)
        out << "gateway bench: no pymodbus server (" << *error << "), the gateway alone\n";
    // The first scans fill the mirror; reads before them are one-shot reads.
    RunClients(gatewayPort.toInt(), 1, 0.5);

    out << "Modbus TCP reads of 16 registers on the loopback, each client one request after "
           "the other, "
        << options.seconds << " s a pass\n";
    out << QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8\n")
               .arg(QStringLiteral("clients"), 7)
               .arg(QStringLiteral("gateway req/s"), 14)
               .arg(QStringLiteral("p50 us"), 8)
               .arg(QStringLiteral("p99 us"), 8)
               .arg(QStringLiteral("pymodbus req/s"), 15)
               .arg(QStringLiteral("p50 us"), 8)
               .arg(QStringLiteral("p99 us"), 8)
               .arg(QStringLiteral("ratio"), 6);
    double framesPerRequest = 0;
    double p99At16 = 0;
    double ratioAt16 = 0;
    for (int clients : kClientCounts) {
        const int framesBefore = SimFrames(simLog);
        const Pass g = RunClients(gatewayPort.toInt(), clients, options.seconds);
        const int frames = SimFrames(simLog) - framesBefore;
        const Pass p
            = havePymodbus ? RunClients(pymodbusPort.toInt(), clients, options.seconds) : Pass();
        if (g.failed || p.failed) {
            *error = QStringLiteral("a %1 request failed with %2 clients")
                         .arg(g.failed ? QStringLiteral("gateway") : QStringLiteral("pymodbus"))
                         .arg(clients);
            return false;
        }
        const double gRate = static_cast<double>(g.ns.size()) / g.seconds;
        const double pRate = p.ns.empty() ? 0 : static_cast<double>(p.ns.size()) / p.seconds;
        out << QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8\n")
                   .arg(clients, 7)
                   .arg(qRound64(gRate), 14)
                   .arg(PercentileUs(g.ns, 0.5), 8, 'f', 0)
                   .arg(PercentileUs(g.ns, 0.99), 8, 'f', 0)
                   .arg(qRound64(pRate), 15)
                   .arg(PercentileUs(p.ns, 0.5), 8, 'f', 0)
                   .arg(PercentileUs(p.ns, 0.99), 8, 'f', 0)
                   .arg(pRate > 0 ? gRate / pRate : 0, 6, 'f', 1);
        out << QStringLiteral("        the client's CPU a request and its busy time: %1 against "
                              "the gateway, %2 against pymodbus\n")
                   .arg(ClientLoad(g, clients), ClientLoad(p, clients));
        if (clients == 16) {
            framesPerRequest = g.ns.empty() ? 0 : static_cast<double>(frames) / g.ns.size();
            p99At16 = PercentileUs(g.ns, 0.99);
            ratioAt16 = pRate > 0 ? gRate / pRate : 0;
        }
    }
    out << QStringLiteral("serial frames per TCP request with 16 clients: %1 (1 in %2)\n")
               .arg(framesPerRequest, 0, 'f', 5)
               .arg(framesPerRequest > 0 ? qRound64(1 / framesPerRequest) : 0);
    out << QStringLiteral("gateway bench: p99_us_16=%1 ratio_16=%2 frames_per_request_16=%3\n")
               .arg(qRound64(p99At16))
               .arg(ratioAt16, 0, 'f', 1)
               .arg(framesPerRequest, 0, 'f', 5);
    return true;
}

#endif
