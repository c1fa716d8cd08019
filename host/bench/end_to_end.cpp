#include "host/bench/end_to_end.h"
#include "host/bench/bench_child.h"

#include "host/driver/driver_api.h"
#include "host/items/items.h"
#include "host/line/line.h"
#include "host/poll/poll_session.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#endif

// The far end runs on a pty: everything below but the entry is for systems that have one.
#ifdef Q_OS_UNIX
namespace {

struct KindPlan
{
    const char *name;
    const char *item; // polled
    int blockSize; // so that every request of the kind has the same size
    const char *write; // written over and over, or nullptr
};

// The kinds of the driver's poll-cycle benchmarks, on the line, several blocks to a scan as a
// screen list has them (the session refreshes its screen after every scan). The scheduler takes
// one read turn after five writes in a row, so the write kind polls one small block as well.
const KindPlan kKinds[] = {
    { "16 registers, D0:128 in 8 blocks", "D0:128", 16, nullptr },
    { "16 bit groups, M0:1024 in 8 blocks", "M0:1024", 16, nullptr },
    { "8 32-bit counters, 32CV200:56 in 7 blocks", "32CV200:56", 8, nullptr },
    { "two frames across D4096, D4088:16", "D4088:16", 16, nullptr },
    { "single-coil write M10 (and M0:8 after five)", "M0:8", 16, "M10=1" },
};

double ProcessCpuSeconds()
{
    timespec ts {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Collects the transactions of one kind on the poll thread and keeps the writes coming.
class KindObserver : public PollObserver
{
public:
    KindObserver(PollSession &session, int wanted, const WriteRequest *write, KindResult *out)
        : m_session(session)
        , m_wanted(wanted)
        , m_out(out)
        , m_writes(write != nullptr)
    {
        if (write)
            m_write = *write;
        m_out->exchanges.reserve(wanted);
    }

    void QueueNextWrite()
    {
        m_write.value ^= 1;
        m_write.valueText = QString::number(m_write.value);
        m_session.QueueWrite(m_write);
    }

    void OnTransaction(const Transaction &t) override
    {
        const Micros doneUs = m_session.Now();
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_done)
            return;
        Exchange x;
        x.requestChars = t.request.size();
        x.answerChars = t.answer.size();
        x.roundTripNs = 1000 * (doneUs - t.sentUs);
        x.dataComNs = 1000 * (doneUs - t.sentUs - t.answerUs);
        x.accepted = t.result == 1;
        m_out->exchanges.append(x);
        // The process's CPU clock is read at the first result and the last only: reading it
        // sums every thread's time, which is not the host's cost.
        if (m_out->exchanges.size() == 1) {
            m_firstUs = doneUs;
            m_firstCpu = ProcessCpuSeconds();
        }
        m_failures += x.accepted ? 0 : 1;
        if (m_writes && t.var.operation == 1)
            QueueNextWrite();
        if (m_out->exchanges.size() >= m_wanted || m_failures > 10) {
            // Rates over the intervals between the first result and the last.
            m_out->seconds = static_cast<double>(doneUs - m_firstUs) / 1e6;
            m_out->cpuSeconds = ProcessCpuSeconds() - m_firstCpu;
            m_done = true;
            m_finished.notify_all();
        }
    }

    bool Wait(int seconds)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_finished.wait_for(lock, std::chrono::seconds(seconds), [this] { return m_done; });
    }

    int Failures() const { return m_failures; }

private:
    PollSession &m_session;
    const int m_wanted;
    KindResult *m_out;
    const bool m_writes;
    WriteRequest m_write;
    std::mutex m_mutex;
    std::condition_variable m_finished;
    bool m_done = false;
    int m_failures = 0;
    Micros m_firstUs = 0;
    double m_firstCpu = 0;
};

// Screens of the HMI: each reads 16 registers out of the mirror over and over (with a pause
// between two reads, 0 for none) and now and then writes a register of its own, through the
// exports, as the runtime's screen threads do.
class Screens
{
public:
    Screens(DriverApi &api, int count, int pauseUs)
        : m_pause(pauseUs)
        , m_times(static_cast<size_t>(count))
    {
        for (int s = 0; s < count; ++s)
            m_threads.emplace_back([this, &api, s] { Run(api, s); });
    }

    QVector<std::int64_t> Stop()
    {
        m_stop = true;
        for (std::thread &t : m_threads)
            t.join();
        QVector<std::int64_t> all;
        for (const auto &t : m_times)
            all += t;
        return all;
    }

private:
    void Run(DriverApi &api, int s)
    {
        QVector<std::int64_t> &times = m_times[static_cast<size_t>(s)];
        times.reserve(1 << 20);
        const QString d = QStringLiteral("D");
        QByteArray bytes(32, '\0');
        const QByteArray value(2, static_cast<char>(s));
        for (unsigned i = 0; !m_stop.load(std::memory_order_relaxed); ++i) {
            const std::int64_t t0 = SteadyNs();
            api.GetRegisterData(d, 100, 1, bytes, 16);
            const std::int64_t t1 = SteadyNs();
            if (times.size() < (1 << 20))
                times.append(t1 - t0);
            if ((i & 255) == 255)
                api.SetRegisterData(d, 200 + s, 1, value, 1);
            if (m_pause.count() > 0)
                std::this_thread::sleep_for(m_pause);
        }
    }

    std::atomic<bool> m_stop { false };
    const std::chrono::microseconds m_pause;
    std::vector<QVector<std::int64_t>> m_times;
    std::vector<std::thread> m_threads;
};

bool ParseKind(const DriverApi &api, const KindPlan &plan, Item *item, WriteRequest *write,
               QString *error)
{
    ItemOptions itemOptions;
    if (!ParseItem(api, QLatin1String(plan.item), itemOptions, item, error))
        return false;
    return !plan.write || ParseWrite(api, QLatin1String(plan.write), itemOptions, write, error);
}

bool PollKind(DriverApi &api, const BenchOptions &options, const LineSettings &line,
              const KindPlan &plan, int screenThreads, KindResult *out, QString *error)
{
    Item item;
    WriteRequest write;
    if (!ParseKind(api, plan, &item, &write, error))
        return false;
    PollSettings settings;
    settings.line = line;
    settings.timeoutMs = options.timeoutMs;
    settings.blockSize = plan.blockSize;
    PollSession session(api, settings);
    session.SetItems({ item });
    KindObserver observer(session, options.transactions, plan.write ? &write : nullptr, out);
    session.AddObserver(&observer);
    if (!session.Start(error))
        return false;
    if (plan.write)
        observer.QueueNextWrite();
    std::unique_ptr<Screens> screens;
    if (screenThreads > 0)
        screens = std::make_unique<Screens>(api, screenThreads, options.screenPauseUs);
    const int limit = 60 + options.transactions * options.timeoutMs / 1000;
    const bool finished = observer.Wait(limit);
    if (screens)
        out->screenReadNs = screens->Stop();
    session.Stop();
    if (!finished) {
        *error = QStringLiteral("%1: no end after %2 s").arg(out->name).arg(limit);
        return false;
    }
    if (observer.Failures() > 0) {
        *error = QStringLiteral("%1: %2 answers not accepted; is the far end a plain dvp sim?")
                     .arg(out->name)
                     .arg(observer.Failures());
        return false;
    }
    return true;
}

// "!" and N, zero-padded to the request's own length, then LF.
QByteArray PingLine(int requestChars, int answerChars)
{
    const int digits = qMax(1, requestChars - 2);
    return '!' + QByteArray::number(answerChars).rightJustified(digits, '0') + '\n';
}

// The pty's own limit: plain write, poll and read on the device, no Qt and no parsing on this
// side either, so nothing but the two processes and the pty is measured.
class RawPty
{
public:
    bool Open(const QString &path, QString *error)
    {
        m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY);
        if (m_fd < 0) {
            *error = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(strerror(errno)));
            return false;
        }
        termios raw {};
        if (tcgetattr(m_fd, &raw) == 0) {
            cfmakeraw(&raw);
            tcsetattr(m_fd, TCSANOW, &raw);
        }
        tcflush(m_fd, TCIFLUSH);
        return true;
    }
    ~RawPty()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // Sends the line and reads until `length` characters came, or the deadline.
    int Exchange(const QByteArray &line, int length, int timeoutMs)
    {
        if (::write(m_fd, line.constData(), static_cast<size_t>(line.size())) != line.size())
            return 0;
        char buffer[4096];
        int got = 0;
        while (got < length) {
            pollfd p { m_fd, POLLIN, 0 };
            if (::poll(&p, 1, timeoutMs) <= 0)
                break;
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            got += static_cast<int>(n);
        }
        return got;
    }

private:
    int m_fd = -1;
};

bool PingKind(const QString &path, int timeoutMs, KindResult *out, QString *error)
{
    RawPty pty;
    if (!pty.Open(path, error))
        return false;
    out->pingNs.reserve(out->exchanges.size());
    const std::int64_t start = SteadyNs();
    const double startCpu = ProcessCpuSeconds();
    for (const Exchange &x : qAsConst(out->exchanges)) {
        const int answer = qMax(2, x.answerChars);
        const QByteArray request = PingLine(x.requestChars, answer);
        const std::int64_t t0 = SteadyNs();
        const int got = pty.Exchange(request, answer, timeoutMs);
        out->pingNs.append(SteadyNs() - t0);
        if (got != answer) {
            *error = QStringLiteral("ping-pong of %1 characters: %2 came back; does dvp sim "
                                    "take --pingpong?")
                         .arg(answer)
                         .arg(got);
            return false;
        }
    }
    out->pingSeconds = static_cast<double>(SteadyNs() - start) / 1e9;
    out->pingCpuSeconds = ProcessCpuSeconds() - startCpu;
    return true;
}

} // namespace
#endif

bool RunEndToEnd(DriverApi &api, const BenchOptions &options, BenchResult *result, QString *error)
{
#ifdef Q_OS_UNIX
    // `dvp sim --pty --pingpong`; its first line is the pty's path.
    BenchChild sim;
    const QString program = options.simProgram.isEmpty() ? QCoreApplication::applicationFilePath()
                                                         : options.simProgram;
    if (!sim.Start(program,
                   { QStringLiteral("sim"), QStringLiteral("--pty"), QStringLiteral("--pingpong") },
                   QStringLiteral("^(/dev/\\S+)$"), &result->ptyPath, error))
        return false;
    LineSettings line;
    line.port = result->ptyPath;
    for (const KindPlan &plan : kKinds) {
        KindResult kind;
        kind.name = QLatin1String(plan.name);
        if (!PollKind(api, options, line, plan, 0, &kind, error))
            return false;
        if (!PingKind(result->ptyPath, options.timeoutMs, &kind, error))
            return false;
        result->kinds.append(kind);
    }
    // The screens' lock waits in a pass of their own: their CPU stays out of the figures above.
    if (options.screens > 0) {
        result->screensPass.name = QLatin1String(kKinds[0].name);
        if (!PollKind(api, options, line, kKinds[0], options.screens, &result->screensPass, error))
            return false;
    }
    return true;
#else
    Q_UNUSED(api);
    Q_UNUSED(options);
    Q_UNUSED(result);
    *error = QStringLiteral("the far end is dvp sim on a pty, which this system lacks");
    return false;
#endif
}
