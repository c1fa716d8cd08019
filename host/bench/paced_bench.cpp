#include "host/bench/paced_bench.h"

#include "host/bench/bench_child.h"
#include "host/driver/driver_api.h"
#include "host/items/items.h"
#include "host/poll/poll_session.h"
#include "host/scan/read_limits.h"

#include <QStringList>
#include <condition_variable>
#include <mutex>

namespace {

// The simulator's wire: 10 bits a character, as `dvp sim --pace` counts.
constexpr int kBitsPerCharacter = 10;

// Collects the scan times after the first scan.
class ScanTimes : public PollObserver
{
public:
    explicit ScanTimes(int wanted)
        : m_wanted(wanted)
    {
    }

    void OnScanEnd(qint64 scan, const LineStats &stats) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (scan > 1 && static_cast<int>(m_ms.size()) < m_wanted) {
            m_ms.push_back(stats.lastScanMs);
            m_requests = stats.requests;
            m_blockSize = stats.blockSize;
        }
        m_wake.notify_all();
    }

    bool Wait(int seconds)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_wake.wait_for(lock, std::chrono::seconds(seconds),
                               [this] { return static_cast<int>(m_ms.size()) >= m_wanted; });
    }

    double MeanMs() const
    {
        double sum = 0;
        for (double ms : m_ms)
            sum += ms;
        return m_ms.empty() ? 0 : sum / static_cast<double>(m_ms.size());
    }
    int BlockSize() const { return m_blockSize; }

private:
    int m_wanted;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<double> m_ms;
    qint64 m_requests = 0;
    int m_blockSize = 0;
};

struct CaseResult
{
    QString name;
    int blockSize = 0;
    double scanMs = 0;
    int requests = 0; // of one scan, as the driver plans it
    double wireMs = 0; // the characters of one scan at the baud rate
};

double WireMs(const QList<PlannedRead> &reads, int baud)
{
    qint64 chars = 0;
    for (const PlannedRead &r : reads)
        chars += r.charsSent + r.charsReceived;
    return 1000.0 * static_cast<double>(chars * kBitsPerCharacter) / baud;
}

bool RunCase(DriverApi &api, const PacedBenchOptions &options, const QString &pty,
             const QList<Item> &items, bool autoSize, CaseResult *result, QString *error)
{
    PollSettings settings;
    settings.line.port = pty;
    settings.line.baud = options.baud;
    settings.autoBlockSize = autoSize;
    // A 100-register answer takes 0.45 s at 9600 baud; the probe reads one of them too.
    settings.timeoutMs = 1000 + 500 * 9600 / options.baud;
    PollSession session(api, settings);
    session.SetItems(items);
    ScanTimes times(options.scans);
    session.AddObserver(&times);
    if (!session.Start(error))
        return false;
    const double wireScanS = 12.0 * options.registers * 9600 / 1000 / options.baud;
    const int limit = 30 + static_cast<int>(wireScanS * (options.scans + 2));
    const bool done = times.Wait(limit);
    session.Stop();
    if (!done) {
        *error = QStringLiteral("%1: %2 scans not done in %3 s")
                     .arg(result->name)
                     .arg(options.scans)
                     .arg(limit);
        return false;
    }
    result->blockSize = times.BlockSize();
    result->scanMs = times.MeanMs();
    const QList<PlannedRead> reads = PlanScan(api, items, result->blockSize, false);
    result->requests = reads.size();
    result->wireMs = WireMs(reads, options.baud);
    return true;
}

} // namespace

bool RunPacedBench(DriverApi &api, const PacedBenchOptions &options, QTextStream &out,
                   QString *error)
{
    BenchChild sim;
    QString pty;
    if (!sim.Start(options.program,
                   { QStringLiteral("sim"), QStringLiteral("--pty"), QStringLiteral("--pace"),
                     QString::number(options.baud), QStringLiteral("--pace-requests"),
                     QStringLiteral("--max-read"), QStringLiteral("100"),
                     QStringLiteral("--max-bits"), QStringLiteral("256") },
                   QStringLiteral("^(/dev/\\S+)$"), &pty, error))
        return false;
    Item item;
    if (!ParseItem(api, QStringLiteral("D0:%1").arg(options.registers), ItemOptions(), &item,
                   error))
        return false;
    const QList<Item> items { item };
    CaseResult fixed;
    fixed.name = QStringLiteral("block size 16 (default)");
    CaseResult automatic;
    automatic.name = QStringLiteral("block size auto");
    if (!RunCase(api, options, pty, items, false, &fixed, error)
        || !RunCase(api, options, pty, items, true, &automatic, error))
        return false;

    out << QStringLiteral("Scan of D0:%1 on a pty paced both ways at %2 baud (dvp sim --pace %2 "
                          "--pace-requests --max-read 100 --max-bits 256), mean of %3 scans\n")
               .arg(options.registers)
               .arg(options.baud)
               .arg(options.scans);
    out << QStringLiteral("%1 %2 %3 %4 %5\n")
               .arg(QStringLiteral("case"), -30)
               .arg(QStringLiteral("requests"), 9)
               .arg(QStringLiteral("scan s"), 8)
               .arg(QStringLiteral("wire limit s"), 13)
               .arg(QStringLiteral("over wire"), 10);
    for (const CaseResult *c : { &fixed, &automatic }) {
        out << QStringLiteral("%1 %2 %3 %4 %5\n")
                   .arg(c->name + QStringLiteral(" (%1)").arg(c->blockSize), -30)
                   .arg(c->requests, 9)
                   .arg(c->scanMs / 1000, 8, 'f', 2)
                   .arg(c->wireMs / 1000, 13, 'f', 2)
                   .arg(QStringLiteral("%1 %").arg(100 * (c->scanMs / c->wireMs - 1), 0, 'f', 1),
                        10);
    }
    out << QStringLiteral("paced bench: baud=%1 default_s=%2 auto_s=%3 auto_block=%4 "
                          "wire_limit_s=%5 auto_over_wire_percent=%6 saved_percent=%7\n")
               .arg(options.baud)
               .arg(fixed.scanMs / 1000, 0, 'f', 3)
               .arg(automatic.scanMs / 1000, 0, 'f', 3)
               .arg(automatic.blockSize)
               .arg(automatic.wireMs / 1000, 0, 'f', 3)
               .arg(100 * (automatic.scanMs / automatic.wireMs - 1), 0, 'f', 1)
               .arg(100 * (1 - automatic.scanMs / fixed.scanMs), 0, 'f', 0);
    return true;
}
