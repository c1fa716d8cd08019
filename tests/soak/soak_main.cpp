// The faulty-line soak: `dvp sim` on a pty with every fault at a few percent and two stations,
// the host's poll session, four screen threads writing and reading random items of every
// register type all the time (AddListWriteVar with an identifier of its own per write,
// SetRegisterData, GetRegisterData, AddListOnceReadVar), read-list rebuilds every few seconds.
// Then every write is accounted for against the simulator's own log, and after a final scan
// against a fault-free simulator on the same memory, every polled value is compared with it.
// Ends with one line of figures; exits 1 when anything was lost, wrong or grew.

#include "sim_child.h"
#include "soak_accounting.h"

#include "host/driver/driver_api.h"
#include "host/items/items.h"
#include "host/poll/poll_session.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <unistd.h>

namespace {

// Identifiers of the soak's own requests; the poll session's are 0 (its writes) and 1.
constexpr int kWriteOwner = 2;
constexpr int kOnceOwner = 3;
constexpr int kScreens = 4;
constexpr int kRebuildMs = 3000;
constexpr int kSettleMs = 120000; // generous: a loaded machine, a sanitizer build

struct Window
{
    const char *type;
    int start;
    int count;
};

// Every register type, M across M1536 and D across D4096, 32-bit counters.
const Window kWindows[] = {
    { "X", 0, 64 },  { "Y", 0, 64 },  { "M", 1500, 64 },   { "S", 0, 64 },
    { "T", 0, 64 },  { "C", 0, 64 },  { "D", 0, 32 },      { "D", 4080, 32 },
    { "TV", 0, 32 }, { "CV", 0, 32 }, { "32CV", 200, 16 },
};
const int kStations[] = { 1, 2 };

struct Options
{
    QString dvp;
    QString driver;
    int seconds = 110;
    std::uint32_t seed = 1;
    double faultRate = 0.01;
    int rssSlackPercent = 10;
    QString keep;
};

std::atomic<int> g_nextId { 1 };

long ResidentKb()
{
    long pages = 0;
    long resident = 0;
    if (std::FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void SleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Waits (looking every 20 ms) until `done` or the deadline; false at the deadline.
bool WaitFor(const std::function<bool()> &done, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        SleepMs(20);
    }
    return true;
}

// Journals what the poll thread sees and counts what the main thread waits for.
class SoakObserver : public PollObserver
{
public:
    explicit SoakObserver(JournalWriter &journal)
        : m_journal(journal)
    {
    }

    void OnTransaction(const Transaction &t) override
    {
        m_journal.Transaction(t.var.ownerId, t.var.itemId, t.var.operation, t.result, t.request);
        if (t.var.operation == 1)
            ++writeRequests;
    }

    void OnHostEvent(const HostEvent &e) override
    {
        switch (e.kind) {
        case HostEventKind::Callback:
            m_journal.Callback(e.ownerId, e.itemId, e.status);
            if (e.ownerId == kWriteOwner)
                ++writeCallbacks;
            else if (e.ownerId == kOnceOwner)
                ++onceCallbacks;
            break;
        case HostEventKind::LineLost:
            m_journal.LineLost();
            if (++linesLost == 1) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_firstLoss = e.message;
            }
            break;
        case HostEventKind::LineBack:
            ++linesBack;
            break;
        default:
            break;
        }
    }

    void OnScanEnd(qint64, const LineStats &) override { ++scans; }

    std::atomic<qint64> writeRequests { 0 };
    std::atomic<qint64> writeCallbacks { 0 };
    std::atomic<qint64> onceCallbacks { 0 };
    std::atomic<qint64> scans { 0 };
    std::atomic<int> linesLost { 0 };
    std::atomic<int> linesBack { 0 };

    QString FirstLoss() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_firstLoss;
    }

private:
    JournalWriter &m_journal;
    mutable std::mutex m_mutex;
    QString m_firstLoss;
};

struct ScreenCounts
{
    std::atomic<qint64> writes { 0 };
    std::atomic<qint64> writesMaybeRefused { 0 };
    std::atomic<qint64> onceReads { 0 };
    std::atomic<qint64> onceMaybeRefused { 0 };
    std::atomic<qint64> setData { 0 };
    std::atomic<qint64> getData { 0 };
};

// A screen: random items of every type, written and read all the time, paced so the write
// list stays far from its 1024 entries.
class Screen
{
public:
    Screen(DriverApi &api, const QList<Item> &windows, JournalWriter &journal, ScreenCounts &counts,
           std::uint32_t seed)
        : m_api(api)
        , m_windows(windows)
        , m_journal(journal)
        , m_counts(counts)
        , m_random(seed)
    {
    }

    void Run(const std::atomic_bool &stop)
    {
        while (!stop) {
            const Item &window = m_windows.at(int(m_random() % unsigned(m_windows.size())));
            const bool input = window.type->writeFunction == 0;
            const unsigned op = m_random() % 100;
            int pauseMs = 2 + int(m_random() % 18);
            if (op < 35 && !input)
                pauseMs += AddWrite(window);
            else if (op < 50 && !input)
                SetData(window);
            else if (op < 85)
                GetData(window);
            else
                pauseMs += OnceRead(window);
            SleepMs(pauseMs);
        }
    }

private:
    // A random part of the window, at most `most` elements.
    Item Part(const Item &window, int most)
    {
        Item part = window;
        part.start = window.start + int(m_random() % unsigned(window.count));
        const int room = window.start + window.count - part.start;
        part.count = 1 + int(m_random() % unsigned(std::min(most, room)));
        return part;
    }

    QVector<std::uint32_t> Values(const Item &item)
    {
        QVector<std::uint32_t> values;
        for (int i = 0; i < item.count; ++i) {
            const std::uint32_t v = m_random();
            values.append(item.IsBit() ? v & 1 : item.IsCounter32() ? v : v & 0xFFFF);
        }
        return values;
    }

    // A full list would refuse; a long one is waited out.
    static int BackOffMs(int listSize) { return listSize >= 64 ? 200 : 0; }

    int AddWrite(const Item &window)
    {
        const Item part = Part(window, window.IsBit() ? 1 : window.IsCounter32() ? 2 : 4);
        const QVector<std::uint32_t> values = Values(part);
        VarInfo var;
        var.ownerId = kWriteOwner;
        var.itemId = g_nextId++;
        var.operation = 1;
        var.regType = QLatin1String(part.type->name);
        var.start = part.start;
        var.station = part.station;
        var.count = part.HostCount();
        var.data = HostBytes(part, values, true);
        QVector<ElementValue> carried;
        for (int i = 0; i < part.count; ++i) {
            ElementValue v;
            v.key = ElementKey(part.station, *part.type, part.start + i);
            v.value = values[i];
            carried.append(v);
        }
        const int result = m_api.AddListWriteVar(&var);
        m_journal.Write(var.itemId, result, carried);
        ++m_counts.writes;
        if (result >= 1024)
            ++m_counts.writesMaybeRefused;
        return BackOffMs(result);
    }

    void SetData(const Item &window)
    {
        const Item part = Part(window, window.IsBit() ? 8 : 4);
        m_api.SetRegisterData(QLatin1String(part.type->name), part.start, part.station,
                              HostBytes(part, Values(part), true), part.HostCount());
        ++m_counts.setData;
    }

    void GetData(const Item &window)
    {
        const Item part = Part(window, 16);
        QByteArray bytes;
        m_api.GetRegisterData(QLatin1String(part.type->name), part.start, part.station, bytes,
                              part.HostCount());
        ++m_counts.getData;
    }

    int OnceRead(const Item &window)
    {
        const Item part = Part(window, 16);
        VarInfo var = OnceReadVar(part, kOnceOwner, g_nextId++);
        const int id = var.itemId;
        const int result = m_api.AddListOnceReadVar(&var);
        m_journal.OnceRead(id, result);
        ++m_counts.onceReads;
        if (result >= 1024)
            ++m_counts.onceMaybeRefused;
        return BackOffMs(result);
    }

    DriverApi &m_api;
    const QList<Item> &m_windows;
    JournalWriter &m_journal;
    ScreenCounts &m_counts;
    std::mt19937 m_random;
};

bool ParseOptions(const QCoreApplication &app, Options *o)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The faulty-line soak of the driver."));
    parser.addHelpOption();
    parser.addOptions({
        { QStringLiteral("dvp"), QStringLiteral("the dvp command (for dvp sim)"),
          QStringLiteral("PATH") },
        { QStringLiteral("driver"), QStringLiteral("the driver library"), QStringLiteral("PATH") },
        { QStringLiteral("seconds"), QStringLiteral("how long the screens run (default 110)"),
          QStringLiteral("S"), QStringLiteral("110") },
        { QStringLiteral("seed"), QStringLiteral("seed of the faults and screens (default 1)"),
          QStringLiteral("N"), QStringLiteral("1") },
        { QStringLiteral("fault-rate"),
          QStringLiteral("share of each of the six faults (default 0.01)"), QStringLiteral("P"),
          QStringLiteral("0.01") },
        { QStringLiteral("rss-slack-percent"),
          QStringLiteral("allowed growth of resident memory, 0 not checked (default 10)"),
          QStringLiteral("N"), QStringLiteral("10") },
        { QStringLiteral("keep"), QStringLiteral("keep the logs and journal in DIR"),
          QStringLiteral("DIR") },
    });
    parser.process(app);
    o->dvp = parser.value(QStringLiteral("dvp"));
    o->driver = parser.value(QStringLiteral("driver"));
    o->seconds = parser.value(QStringLiteral("seconds")).toInt();
    o->seed = parser.value(QStringLiteral("seed")).toUInt();
    o->faultRate = parser.value(QStringLiteral("fault-rate")).toDouble();
    o->rssSlackPercent = parser.value(QStringLiteral("rss-slack-percent")).toInt();
    o->keep = parser.value(QStringLiteral("keep"));
    if (o->dvp.isEmpty() || o->driver.isEmpty() || o->seconds <= 0) {
        std::fprintf(stderr, "soak: --dvp and --driver are needed, --seconds above 0\n");
        return false;
    }
    return true;
}

QList<Item> Windows(const DriverApi &api)
{
    QList<Item> items;
    ItemOptions options;
    options.multiStation = true;
    for (const int station : kStations) {
        for (const Window &w : kWindows) {
            const QString text
                = QStringLiteral("%1/%2:%3")
                      .arg(station)
                      .arg(ElementName(*FindRegisterType(QLatin1String(w.type)), w.start))
                      .arg(w.count);
            Item item;
            QString error;
            if (!ParseItem(api, text, options, &item, &error)) {
                std::fprintf(stderr, "soak: %s\n", qPrintable(error));
                return {};
            }
            items.append(item);
        }
    }
    return items;
}

// "--set 2/D4095=17" for each element of the windows.
QStringList PresetArgs(const QList<Item> &windows, const Memory &memory)
{
    QStringList args;
    for (const Item &item : windows) {
        for (int i = 0; i < item.count; ++i) {
            const quint64 key = ElementKey(item.station, *item.type, item.start + i);
            args << QStringLiteral("--set")
                 << QStringLiteral("%1=%2").arg(ElementKeyText(key)).arg(memory.value(key));
        }
    }
    return args;
}

Memory RandomMemory(const QList<Item> &windows, std::uint32_t seed)
{
    std::mt19937 random(seed);
    Memory memory;
    for (const Item &item : windows) {
        for (int i = 0; i < item.count; ++i) {
            const std::uint32_t v = random();
            memory.insert(ElementKey(item.station, *item.type, item.start + i),
                          item.IsBit()             ? v & 1
                              : item.IsCounter32() ? v
                                                   : v & 0xFFFF);
        }
    }
    return memory;
}

QList<Item> RandomSubset(const QList<Item> &windows, std::mt19937 &random)
{
    QList<Item> subset;
    for (const Item &item : windows) {
        if (random() % 10 < 7)
            subset.append(item);
    }
    if (subset.isEmpty())
        subset.append(windows.first());
    return subset;
}

// Two scans in a row without a write: the write list is empty (writes go before reads).
bool WaitWritesDone(SoakObserver &observer)
{
    return WaitFor(
        [&] {
            const qint64 writes = observer.writeRequests;
            const qint64 scans = observer.scans;
            if (!WaitFor([&] { return observer.scans >= scans + 2; }, kSettleMs))
                return true; // the outer deadline decides
            return observer.writeRequests == writes;
        },
        kSettleMs);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Options o;
    if (!ParseOptions(app, &o))
        return 2;
    QTemporaryDir tempDir;
    const QString dir = o.keep.isEmpty() ? tempDir.path() : o.keep;
    QDir().mkpath(dir);
    const QString link = dir + QStringLiteral("/line");
    const QString logA = dir + QStringLiteral("/sim-faults.log");
    const QString journalPath = dir + QStringLiteral("/journal");

    DriverApi api;
    if (!api.Load(o.driver)) {
        std::fprintf(stderr, "soak: %s\n", qPrintable(api.ErrorString()));
        return 2;
    }
    const QList<Item> windows = Windows(api);
    if (windows.isEmpty())
        return 2;
    const Memory presets = RandomMemory(windows, o.seed);
    const QString rate = QString::number(o.faultRate);
    QStringList simArgs {
        QStringLiteral("--pty"), QStringLiteral("--link"), link, QStringLiteral("--stations"),
        QStringLiteral("1,2"),   QStringLiteral("--log"),  logA, QStringLiteral("--seed"),
        QString::number(o.seed)
    };
    for (const char *fault :
         { "drop", "corrupt", "truncate", "wrong-station", "exception", "late" })
        simArgs << QStringLiteral("--%1").arg(QLatin1String(fault)) << rate;
    simArgs << QStringLiteral("--late-ms") << QStringLiteral("250") << QStringLiteral("--delay-ms")
            << QStringLiteral("1");
    SimChild simA;
    QString error;
    if (!simA.Start(o.dvp, simArgs + PresetArgs(windows, presets), &error)) {
        std::fprintf(stderr, "soak: %s\n", qPrintable(error));
        return 2;
    }

    JournalWriter journal;
    if (!journal.Open(journalPath)) {
        std::fprintf(stderr, "soak: cannot write %s\n", qPrintable(journalPath));
        return 2;
    }
    PollSettings settings;
    settings.line.port = link;
    settings.multiStation = true;
    settings.blockSize = 16;
    settings.retries = 2;
    settings.timeoutMs = 150;
    PollSession session(api, settings);
    SoakObserver observer(journal);
    session.AddObserver(&observer);
    session.SetItems(windows);
    if (!session.Start(&error)) {
        std::fprintf(stderr, "soak: %s\n", qPrintable(error));
        return 2;
    }

    // The screens, the rebuilds, and resident memory once warmed up.
    ScreenCounts counts;
    std::atomic_bool stopScreens { false };
    std::vector<std::unique_ptr<Screen>> screens;
    std::vector<std::thread> threads;
    for (int i = 0; i < kScreens; ++i) {
        screens.push_back(
            std::make_unique<Screen>(api, windows, journal, counts, o.seed * 100 + i));
        Screen *screen = screens.back().get();
        threads.emplace_back([screen, &stopScreens] { screen->Run(stopScreens); });
    }
    std::mt19937 random(o.seed);
    const auto start = std::chrono::steady_clock::now();
    const auto elapsedMs = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
            .count();
    };
    const qint64 runMs = qint64(o.seconds) * 1000;
    const qint64 warmMs = std::min<qint64>(15000, runMs / 4);
    long rssStart = 0;
    qint64 nextRebuildMs = kRebuildMs;
    int rebuilds = 0;
    while (elapsedMs() < runMs) {
        SleepMs(50);
        if (rssStart == 0 && elapsedMs() >= warmMs)
            rssStart = ResidentKb();
        if (elapsedMs() >= nextRebuildMs) {
            session.Rebuild(RandomSubset(windows, random));
            nextRebuildMs += kRebuildMs;
            ++rebuilds;
        }
    }
    stopScreens = true;
    for (std::thread &t : threads)
        t.join();
    const long rssEnd = ResidentKb();
    const int seconds = int(elapsedMs() / 1000);

    // Every write and one-shot read called back, the write list empty, the whole read list.
    QStringList problems;
    const bool settled = WaitFor(
        [&] {
            return observer.writeCallbacks + counts.writesMaybeRefused >= counts.writes
                && observer.onceCallbacks + counts.onceMaybeRefused >= counts.onceReads;
        },
        kSettleMs);
    if (!settled)
        problems << QStringLiteral("the requests did not settle in %1 s").arg(kSettleMs / 1000);
    session.Rebuild(windows);
    if (!WaitWritesDone(observer))
        problems << QStringLiteral("the write list did not empty");
    const LineStats stats = session.Stats();

    // The same memory on a fault-free simulator, and a final scan of it.
    const int linesLost = observer.linesLost;
    const int linesBack = observer.linesBack;
    journal.End();
    simA.Terminate();
    WaitFor([&] { return observer.linesLost > linesLost; }, kSettleMs);
    SimLogContent log;
    if (!ReadSimLog(logA, &log, &error))
        problems << error;
    Memory memory = presets;
    ApplyLog(log, &memory);
    SimChild simB;
    QStringList cleanArgs { QStringLiteral("--pty"), QStringLiteral("--link"), link,
                            QStringLiteral("--stations"), QStringLiteral("1,2") };
    if (!simB.Start(o.dvp, cleanArgs + PresetArgs(windows, memory), &error))
        problems << error;
    if (!WaitFor([&] { return observer.linesBack > linesBack; }, kSettleMs))
        problems << QStringLiteral("the line did not come back");
    const qint64 scansBack = observer.scans;
    if (!WaitFor([&] { return observer.scans >= scansBack + 2; }, kSettleMs))
        problems << QStringLiteral("no final scan");
    qint64 mismatches = 0;
    for (const Item &item : windows) {
        const QVector<std::uint32_t> values = session.ReadValues(item);
        for (int i = 0; i < item.count; ++i) {
            const quint64 key = ElementKey(item.station, *item.type, item.start + i);
            if (values.value(i) == memory.value(key))
                continue;
            if (++mismatches <= 20)
                problems << QStringLiteral("%1 polled %2, the simulator holds %3")
                                .arg(ElementKeyText(key))
                                .arg(values.value(i))
                                .arg(memory.value(key));
        }
    }
    session.Stop();
    simB.Terminate();
    journal.Close();

    Journal journalContent;
    if (!ReadJournal(journalPath, &journalContent, &error))
        problems << error;
    const Accounting a = Account(journalContent, log, kWriteOwner, kOnceOwner);
    problems << a.problems;
    if (o.rssSlackPercent > 0 && rssEnd > rssStart + rssStart * o.rssSlackPercent / 100)
        problems
            << QStringLiteral("resident memory grew from %1 kB to %2 kB").arg(rssStart).arg(rssEnd);

    std::printf("soak: seconds=%d transactions=%lld faults=%lld retries=%lld giveups=%lld "
                "writes=%lld confirmed=%lld reported=%lld unaccounted=%lld mismatches=%lld "
                "rss_start_kb=%ld rss_end_kb=%ld\n",
                seconds, static_cast<long long>(journalContent.transactions.size()),
                static_cast<long long>(log.faults), static_cast<long long>(stats.retries),
                static_cast<long long>(stats.giveUps), static_cast<long long>(a.writes),
                static_cast<long long>(a.confirmed), static_cast<long long>(a.reported),
                static_cast<long long>(a.unaccounted), static_cast<long long>(mismatches), rssStart,
                rssEnd);
    std::fflush(stdout);
    std::fprintf(stderr,
                 "soak: %lld writes applied, %lld refused by a full list; %lld one-shot reads, "
                 "%lld SetRegisterData, %lld GetRegisterData, %d rebuilds; %lld scans, %lld "
                 "requests, %lld accepted, %lld timeouts\n",
                 static_cast<long long>(a.applied), static_cast<long long>(a.refused),
                 static_cast<long long>(a.onceReads), static_cast<long long>(counts.setData),
                 static_cast<long long>(counts.getData), rebuilds,
                 static_cast<long long>(stats.scans), static_cast<long long>(stats.requests),
                 static_cast<long long>(stats.accepted), static_cast<long long>(stats.timeouts));
    // Not a fault of the soak's own: another program that opened this pty would do it.
    if (linesLost > 0)
        std::fprintf(stderr,
                     "soak: the line was lost %d times (first: %s); %lld requests the "
                     "simulator received were passed over\n",
                     linesLost, qPrintable(observer.FirstLoss()),
                     static_cast<long long>(a.passedOver));
    constexpr int kProblemsShown = 30;
    for (int i = 0; i < std::min<int>(problems.size(), kProblemsShown); ++i)
        std::fprintf(stderr, "soak: %s\n", qPrintable(problems.at(i)));
    if (problems.size() > kProblemsShown)
        std::fprintf(stderr, "soak: ... and %d more\n", int(problems.size()) - kProblemsShown);
    if (!problems.isEmpty() && o.keep.isEmpty()) {
        tempDir.setAutoRemove(false);
        std::fprintf(stderr, "soak: logs kept in %s\n", qPrintable(dir));
    }
    return problems.isEmpty() ? 0 : 1;
}
