// The line lost and back: a USB RS-485 adapter pulled out while the poll loop runs, played by a
// `dvp sim --pty --link PATH` killed outright and started again on the same link. The host's
// poll session (what `dvp poll` runs) reports the line lost once, keeps the last values marked
// stale, tries to reopen about every second without burning the CPU, resumes when the line
// returns, and loses no write: one queued meanwhile reaches the new PLC, and one whose request
// was on the line when it went is sent again.

#include "sim_child.h"

#include "host/driver/driver_api.h"
#include "host/items/items.h"
#include "host/line/serial_line.h"
#include "host/poll/poll_session.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kWaitMs = 30000; // generous: a loaded CI machine, a sanitizer build

qint64 SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double ProcessCpuSeconds()
{
    timespec ts {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

bool WaitFor(const std::function<bool()> &done, int timeoutMs = kWaitMs)
{
    const qint64 end = SteadyMs() + timeoutMs;
    while (!done()) {
        if (SteadyMs() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A serial line that notes when it is opened, so the reopening pace shows.
class CountingLine : public SerialLine
{
public:
    CountingLine(const LineSettings &settings, std::mutex *mutex, std::vector<qint64> *opens)
        : SerialLine(settings)
        , m_mutex(mutex)
        , m_opens(opens)
    {
    }
    bool Open() override
    {
        {
            std::lock_guard<std::mutex> lock(*m_mutex);
            m_opens->push_back(SteadyMs());
        }
        return SerialLine::Open();
    }

private:
    std::mutex *m_mutex;
    std::vector<qint64> *m_opens;
};

class LineEvents : public PollObserver
{
public:
    void OnHostEvent(const HostEvent &e) override
    {
        if (e.kind == HostEventKind::LineLost)
            ++lost;
        else if (e.kind == HostEventKind::LineBack)
            ++back;
    }
    void OnScanEnd(qint64, const LineStats &) override { ++scans; }
    std::atomic<int> lost { 0 };
    std::atomic<int> back { 0 };
    std::atomic<qint64> scans { 0 };
};

bool LogHas(const QString &path, const QByteArray &text)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) && f.readAll().contains(text);
}

class LineLost : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(m_api.Load(QStringLiteral(DVP_LIBRARY_PATH)))
            << m_api.ErrorString().toStdString();
        m_link = m_dir.filePath(QStringLiteral("plc"));
    }

    Item ParsedItem(const QString &text)
    {
        Item item;
        QString error;
        EXPECT_TRUE(ParseItem(m_api, text, ItemOptions(), &item, &error)) << error.toStdString();
        return item;
    }

    WriteRequest Write(const QString &text)
    {
        WriteRequest w;
        QString error;
        EXPECT_TRUE(ParseWrite(m_api, text, ItemOptions(), &w, &error)) << error.toStdString();
        return w;
    }

    void StartSim(SimChild &sim, const QString &log, const QStringList &more)
    {
        QString error;
        ASSERT_TRUE(sim.Start(QStringLiteral(DVP_EXE),
                              QStringList { QStringLiteral("--pty"), QStringLiteral("--link"),
                                            m_link, QStringLiteral("--log"), log }
                                  + more,
                              &error))
            << error.toStdString();
    }

    void StartSession(PollSession &session, const QList<Item> &items)
    {
        session.AddObserver(&m_events);
        session.SetItems(items);
        QString error;
        ASSERT_TRUE(session.Start(&error, [this, &session] {
            return std::make_unique<CountingLine>(session.Settings().line, &m_opensMutex, &m_opens);
        })) << error.toStdString();
    }

    std::vector<qint64> OpensSince(qint64 ms)
    {
        std::lock_guard<std::mutex> lock(m_opensMutex);
        std::vector<qint64> since;
        for (qint64 t : m_opens) {
            if (t >= ms)
                since.push_back(t);
        }
        return since;
    }

    // Kills the simulator and takes its link away, as the device node of an unplugged adapter
    // goes: a dangling link would name a pty number that any other program may get next.
    void Unplug(SimChild &sim)
    {
        sim.Kill();
        QFile::remove(m_link);
    }

    QString Path(const char *name) const { return m_dir.filePath(QLatin1String(name)); }

    QTemporaryDir m_dir;
    DriverApi m_api;
    QString m_link;
    LineEvents m_events;
    std::mutex m_opensMutex;
    std::vector<qint64> m_opens;
};

PollSettings Settings(const QString &link, int timeoutMs)
{
    PollSettings s;
    s.line.port = link;
    s.timeoutMs = timeoutMs;
    s.scanDelayMs = 50;
    return s;
}

TEST_F(LineLost, ReportedOnceValuesKeptStaleReopenedEverySecondAndQueuedWriteDelivered)
{
    SimChild simA;
    StartSim(simA, Path("a.log"),
             { "--set", "D0=11", "--set", "D1=12", "--set", "D2=13", "--set", "D3=14", "--set",
               "M0=1", "--set", "M5=1" });
    PollSession session(m_api, Settings(m_link, 200));
    const QList<Item> items { ParsedItem(QStringLiteral("D0:4")),
                              ParsedItem(QStringLiteral("M0:8")) };
    StartSession(session, items);
    ASSERT_TRUE(WaitFor([&] { return m_events.scans >= 3; }));
    const Snapshot before = session.TakeSnapshot();
    ASSERT_EQ(before.items.size(), 2);
    EXPECT_EQ(before.items[0].values, (QVector<std::uint32_t> { 11, 12, 13, 14 }));
    EXPECT_EQ(before.items[1].values, (QVector<std::uint32_t> { 1, 0, 0, 0, 0, 1, 0, 0 }));

    // The adapter is pulled out: the simulator dies with its pty.
    Unplug(simA);
    ASSERT_TRUE(WaitFor([&] { return m_events.lost >= 1; }));
    const qint64 lostMs = SteadyMs();
    const double cpuAtLoss = ProcessCpuSeconds();
    const int writeId = session.QueueWrite(Write(QStringLiteral("D2=4321")));
    const int readId = session.QueueReadOnce(ParsedItem(QStringLiteral("D3")));
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    const double cpuLost = ProcessCpuSeconds() - cpuAtLoss;
    const std::vector<qint64> reopens = OpensSince(lostMs);

    const Snapshot during = session.TakeSnapshot();
    EXPECT_TRUE(during.lineLost);
    for (const ItemSnapshot &is : during.items)
        EXPECT_EQ(is.state.status, ItemStatus::Stale) << is.item.text.toStdString();
    EXPECT_EQ(during.items[0].values, before.items[0].values);
    EXPECT_EQ(during.items[1].values, before.items[1].values);
    EXPECT_EQ(m_events.lost, 1) << "reported once, not once per request or per reopening";
    EXPECT_FALSE(session.RequestsSettled());
    // About one attempt a second, and no busy waiting: a spinning loop would use the 3.5 s.
    EXPECT_GE(reopens.size(), 2u);
    EXPECT_LE(reopens.size(), 6u);
    for (size_t i = 1; i < reopens.size(); ++i)
        EXPECT_GE(reopens[i] - reopens[i - 1], 500) << "attempt " << i;
    EXPECT_LT(cpuLost, 1.0);

    // A new PLC on the same link, with other values.
    SimChild simB;
    StartSim(simB, Path("b.log"), { "--set", "D0=21", "--set", "D1=22", "--set", "D3=24" });
    ASSERT_TRUE(WaitFor([&] { return m_events.back >= 1; }));
    ASSERT_TRUE(WaitFor([&] { return session.RequestsSettled(); }));
    const qint64 scansBack = m_events.scans;
    ASSERT_TRUE(WaitFor([&] { return m_events.scans >= scansBack + 2; }));

    for (const HostRequest &r : session.Requests()) {
        EXPECT_EQ(int(r.status), 1) << (r.id == writeId      ? "the write"
                                       : r.id == readId ? "the one-shot read"
                                                        : "?");
    }
    EXPECT_TRUE(LogHas(Path("b.log"), " write 1 D2 4321\n"));
    const Snapshot after = session.TakeSnapshot();
    EXPECT_FALSE(after.lineLost);
    EXPECT_EQ(after.items[0].values, (QVector<std::uint32_t> { 21, 22, 4321, 24 }));
    EXPECT_EQ(after.items[1].values, (QVector<std::uint32_t>(8, 0)));
    for (const ItemSnapshot &is : after.items)
        EXPECT_EQ(is.state.status, ItemStatus::Ok) << is.item.text.toStdString();
    EXPECT_EQ(m_events.lost, 1);
    EXPECT_EQ(m_events.back, 1);
    EXPECT_EQ(session.Stats().linesLost, 1);
    session.Stop();
}

TEST_F(LineLost, WriteOnTheLineWhenItWentIsSentAgainWhenItReturns)
{
    // Every answer takes 1.5 s, so the write's request is surely on the line when it goes.
    SimChild simA;
    StartSim(simA, Path("a.log"), { "--delay-ms", "1500" });
    PollSession session(m_api, Settings(m_link, 5000));
    StartSession(session, { ParsedItem(QStringLiteral("D0")) });
    ASSERT_TRUE(WaitFor([&] { return m_events.scans >= 1; }));
    session.QueueWrite(Write(QStringLiteral("D5=777")));
    ASSERT_TRUE(WaitFor([&] { return LogHas(Path("a.log"), " write 1 D5 777\n"); }));
    Unplug(simA);
    ASSERT_TRUE(WaitFor([&] { return m_events.lost >= 1; }));

    SimChild simB;
    StartSim(simB, Path("b.log"), {});
    ASSERT_TRUE(WaitFor([&] { return m_events.back >= 1; }));
    ASSERT_TRUE(WaitFor([&] { return session.RequestsSettled(); }));
    ASSERT_EQ(session.Requests().size(), 1);
    EXPECT_EQ(int(session.Requests().first().status), 1);
    EXPECT_TRUE(LogHas(Path("b.log"), " write 1 D5 777\n"));
    EXPECT_EQ(m_events.lost, 1);
    session.Stop();
}

// CPU seconds a process used so far, from /proc/PID/stat (user and system time).
double CpuSecondsOf(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = f.readAll();
    // The fields after the command name, which is in parentheses and may hold spaces.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// `dvp poll` itself, as a user runs it: the lost line costs it no CPU while it waits.
TEST_F(LineLost, DvpPollWaitsForTheLineWithoutSpinning)
{
    SimChild simA;
    StartSim(simA, Path("a.log"), { "--set", "D1=3" });
    QProcess poll;
    poll.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    poll.start(QStringLiteral(DVP_EXE),
               { "poll", "--port", m_link, "--driver", QStringLiteral(DVP_LIBRARY_PATH), "--json",
                 "-l", "100", "--timeout-ms", "200", "D1" });
    ASSERT_TRUE(poll.waitForStarted(kWaitMs));
    QByteArray out;
    const auto waitOutput = [&](const QByteArray &text) {
        return WaitFor([&] {
            poll.waitForReadyRead(50);
            out += poll.readAllStandardOutput();
            return out.contains(text);
        });
    };
    ASSERT_TRUE(waitOutput("\"scan\":2"));
    Unplug(simA);
    ASSERT_TRUE(waitOutput("\"event\":\"line-lost\""));
    const double cpuAtLoss = CpuSecondsOf(poll.processId());
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    const double cpuLost = CpuSecondsOf(poll.processId()) - cpuAtLoss;
    ASSERT_GE(cpuAtLoss, 0);
    EXPECT_LT(cpuLost, 1.0) << "3 s without a line";

    SimChild simB;
    StartSim(simB, Path("b.log"), { "--set", "D1=4" });
    ASSERT_TRUE(waitOutput("\"event\":\"line-back\""));
    ASSERT_TRUE(waitOutput("\"D1\":4"));
    ::kill(pid_t(poll.processId()), SIGINT);
    ASSERT_TRUE(poll.waitForFinished(kWaitMs));
    out += poll.readAllStandardOutput();
    EXPECT_EQ(out.count("\"event\":\"line-lost\""), 1);
    EXPECT_EQ(out.count("\"event\":\"line-back\""), 1);
    EXPECT_TRUE(out.contains("\"linesLost\":1"));
}

} // namespace
