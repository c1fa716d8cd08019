// PollSession as other tools use it (record, the live page, bench): the real driver library
// loaded by name, a real pty to `dvp sim`, and an observer on the poll thread that must see
// every transaction and host event in the order they happened.

#include "dvp_process.h"

#include "host/driver/driver_api.h"
#include "host/items/items.h"
#include "host/poll/poll_session.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace {

// What the poll thread told, in order.
class Recorder : public PollObserver
{
public:
    struct Entry
    {
        bool isTransaction;
        Transaction t;
        HostEvent e;
    };

    void OnTransaction(const Transaction &t) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.push_back({ true, t, HostEvent() });
    }
    void OnHostEvent(const HostEvent &e) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.push_back({ false, Transaction(), e });
    }
    void OnScanEnd(qint64 scan, const LineStats &) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_scans = scan;
    }
    std::vector<Entry> Entries()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries;
    }
    qint64 Scans()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_scans;
    }

private:
    std::mutex m_mutex;
    std::vector<Entry> m_entries;
    qint64 m_scans = 0;
};

template<typename Pred> bool WaitUntil(Pred pred, int timeoutMs = 30000)
{
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QThread::msleep(10);
    }
    return true;
}

class Session : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "host_session_tests";
        static char *argv[] = { name, nullptr };
        static QCoreApplication app(argc, argv);
        ASSERT_TRUE(Api().Load(DriverPath())) << Api().ErrorString().toStdString();
    }
    static DriverApi &Api()
    {
        static DriverApi api;
        return api;
    }
    static Item ItemOf(const char *text)
    {
        Item item;
        QString error;
        ItemOptions options;
        EXPECT_TRUE(ParseItem(Api(), QLatin1String(text), options, &item, &error))
            << error.toStdString();
        return item;
    }
};

TEST_F(Session, ObserverSeesTheWriteItsExchangeAndItsCallbackInOrder)
{
    SimProcess sim({ "--set", "D10=3" });
    ASSERT_TRUE(sim.Started());
    PollSettings settings;
    settings.line.port = sim.Device();
    PollSession session(Api(), settings);
    Recorder recorder;
    session.AddObserver(&recorder);
    session.SetItems({ ItemOf("D10") });
    QString error;
    ASSERT_TRUE(session.Start(&error)) << error.toStdString();
    ASSERT_TRUE(WaitUntil([&] { return recorder.Scans() >= 1; }));
    WriteRequest write;
    write.item = ItemOf("D20");
    write.value = 0x1234;
    write.valueText = QStringLiteral("0x1234");
    const int id = session.QueueWrite(write);
    ASSERT_TRUE(WaitUntil([&] { return session.RequestsSettled(); }));
    ASSERT_TRUE(WaitUntil([&] { return recorder.Scans() >= 3; }));
    session.Stop();

    const auto entries = recorder.Entries();
    int queued = -1, sent = -1, called = -1;
    for (int i = 0; i < static_cast<int>(entries.size()); ++i) {
        const auto &en = entries[static_cast<size_t>(i)];
        if (!en.isTransaction && en.e.kind == HostEventKind::WriteQueued && en.e.requestId == id)
            queued = i;
        if (en.isTransaction && en.t.var.operation == 1) {
            sent = i;
            EXPECT_EQ(en.t.request, QByteArray(":01101014000102123482\r\n"));
            EXPECT_EQ(en.t.answer, QByteArray(":011010140001CA\r\n"));
            EXPECT_EQ(en.t.result, 1);
            EXPECT_TRUE(en.t.lastOfVariable);
        }
        if (!en.isTransaction && en.e.kind == HostEventKind::Callback) {
            called = i;
            EXPECT_EQ(int(en.e.status), 1);
            EXPECT_EQ(en.e.ownerId, 0);
            EXPECT_EQ(en.e.itemId, -1);
            EXPECT_EQ(en.e.tag, settings.callbackTag);
        }
    }
    EXPECT_GE(queued, 0);
    EXPECT_GT(sent, queued);
    EXPECT_GT(called, sent);
    const QList<HostRequest> requests = session.Requests();
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(int(requests.first().status), 1);
    EXPECT_EQ(session.ReadValues(ItemOf("D20")), QVector<std::uint32_t> { 0x1234 });

    const LineStats stats = session.Stats();
    EXPECT_EQ(stats.requests, stats.accepted + stats.retries + stats.giveUps);
    EXPECT_EQ(stats.requests,
              static_cast<qint64>(std::count_if(entries.begin(), entries.end(),
                                                [](const auto &en) { return en.isTransaction; })));
}

// A write queued while the callback of an earlier one is on its way (here: from the observer of
// the earlier write's last exchange, just before the callback is handled) is still waiting in the
// session's own queue: that callback must not report it served before it was ever sent.
class WriteBehindTheCallback : public PollObserver
{
public:
    WriteBehindTheCallback(PollSession &session, WriteRequest second)
        : m_session(session)
        , m_second(std::move(second))
    {
    }
    void OnTransaction(const Transaction &t) override
    {
        if (t.var.operation == 1 && m_secondId == 0)
            m_secondId = m_session.QueueWrite(m_second);
    }
    void OnHostEvent(const HostEvent &e) override
    {
        if (e.kind != HostEventKind::Callback || m_statusAtFirstCallback >= 0)
            return;
        for (const HostRequest &r : m_session.Requests()) {
            if (r.id == m_secondId)
                m_statusAtFirstCallback = int(r.status);
        }
    }
    int SecondId() const { return m_secondId; }
    int StatusAtFirstCallback() const { return m_statusAtFirstCallback; }

private:
    PollSession &m_session;
    WriteRequest m_second;
    std::atomic<int> m_secondId { 0 };
    std::atomic<int> m_statusAtFirstCallback { -1 };
};

TEST_F(Session, ACallbackSettlesOnlyWritesTheDriverAlreadyHas)
{
    SimProcess sim({});
    ASSERT_TRUE(sim.Started());
    PollSettings settings;
    settings.line.port = sim.Device();
    PollSession session(Api(), settings);
    WriteRequest second;
    second.item = ItemOf("D21");
    second.value = 7;
    second.valueText = QStringLiteral("7");
    WriteBehindTheCallback observer(session, second);
    session.AddObserver(&observer);
    session.SetItems({ ItemOf("D20:2") });
    QString error;
    ASSERT_TRUE(session.Start(&error)) << error.toStdString();
    ASSERT_TRUE(WaitUntil([&] { return session.Stats().scans >= 1; }));
    WriteRequest first;
    first.item = ItemOf("D20");
    first.value = 5;
    first.valueText = QStringLiteral("5");
    session.QueueWrite(first);
    ASSERT_TRUE(WaitUntil([&] { return observer.SecondId() != 0 && session.RequestsSettled(); }));
    session.Stop();

    EXPECT_EQ(observer.StatusAtFirstCallback(), 0);
    for (const HostRequest &r : session.Requests())
        EXPECT_EQ(int(r.status), 1) << r.item.toStdString();
    EXPECT_EQ(session.ReadValues(ItemOf("D20:2")), (QVector<std::uint32_t> { 5, 7 }));
}

// An item read in several requests is only as fresh as its part read longest ago: a mirror
// read or an age shown must not take one part's answer for the whole item's.
TEST(ItemState, FreshAsItsPartReadLongestAgo)
{
    struct Part
    {
        int from, to;
        Micros at;
    };
    struct Case
    {
        const char *parts; // D0:32 read as D0:16 and D16:16
        std::vector<Part> reads;
        Micros lastOkUs;
        Micros d0, d16;
    };
    const Case cases[] = {
        { "nothing", {}, -1, -1, -1 },
        { "D0:16@1", { { 0, 16, 1 } }, -1, 1, -1 },
        { "D0:16@1 D16:16@2", { { 0, 16, 1 }, { 16, 32, 2 } }, 1, 1, 2 },
        { "D0:16@1 D16:16@2 D16:16@3", { { 0, 16, 1 }, { 16, 32, 2 }, { 16, 32, 3 } }, 1, 1, 3 },
        { "D0:16@1 D16:16@2 D0:16@4", { { 0, 16, 1 }, { 16, 32, 2 }, { 0, 16, 4 } }, 2, 4, 2 },
        { "D0:32@5 past both ends", { { -4, 40, 5 } }, 5, 5, 5 },
    };
    for (const Case &c : cases) {
        ItemState state;
        for (const Part &p : c.reads)
            state.MarkRead(32, p.from, p.to, p.at);
        EXPECT_EQ(state.lastOkUs, c.lastOkUs) << c.parts;
        EXPECT_EQ(state.ElementReadUs(0), c.d0) << c.parts;
        EXPECT_EQ(state.ElementReadUs(16), c.d16) << c.parts;
    }
}

TEST_F(Session, ReadListRebuiltWhileRunning)
{
    SimProcess sim({ "--set", "D0=1", "--set", "D4096=77", "--set", "M1536=1" });
    ASSERT_TRUE(sim.Started());
    PollSettings settings;
    settings.line.port = sim.Device();
    PollSession session(Api(), settings);
    Recorder recorder;
    session.AddObserver(&recorder);
    session.SetItems({ ItemOf("D0") });
    QString error;
    ASSERT_TRUE(session.Start(&error)) << error.toStdString();
    ASSERT_TRUE(WaitUntil([&] { return recorder.Scans() >= 2; }));
    session.Rebuild({ ItemOf("D4095:2"), ItemOf("M1535:2") });
    ASSERT_TRUE(WaitUntil([&] {
        const Snapshot s = session.TakeSnapshot();
        return s.items.size() == 2 && s.items.at(0).state.status == ItemStatus::Ok
            && s.items.at(1).state.status == ItemStatus::Ok;
    }));
    const Snapshot s = session.TakeSnapshot();
    EXPECT_EQ(s.items.at(0).values, (QVector<std::uint32_t> { 0, 77 }));
    EXPECT_EQ(s.items.at(1).values, (QVector<std::uint32_t> { 0, 1 }));
    session.Stop();

    // The rebuild is told with its items, and after it no request reads D0 any more.
    const auto entries = recorder.Entries();
    bool rebuilt = false;
    int rebuilds = 0;
    for (const auto &en : entries) {
        if (!en.isTransaction && en.e.kind == HostEventKind::ReadListRebuilt) {
            ++rebuilds;
            rebuilt = en.e.items
                == QStringList { QStringLiteral("D4095:2"), QStringLiteral("M1535:2") };
            continue;
        }
        if (rebuilt && en.isTransaction) {
            EXPECT_FALSE(en.t.request.startsWith(":01031000")) << en.t.request.toStdString();
        }
    }
    EXPECT_TRUE(rebuilt);
    EXPECT_EQ(rebuilds, 2); // the one at the start, and ours
}

// What the poll thread told OnRequestSettled, by request id.
class SettledRecorder : public PollObserver
{
public:
    void OnRequestSettled(const HostRequest &r) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_settled.push_back(r);
    }
    std::vector<HostRequest> Settled()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_settled;
    }

private:
    std::mutex m_mutex;
    std::vector<HostRequest> m_settled;
};

TEST_F(Session, EveryRequestIsToldSettledExactlyOnceWithItsOutcome)
{
    SimProcess sim({ "--set", "D21=9" });
    ASSERT_TRUE(sim.Started());
    PollSettings settings;
    settings.line.port = sim.Device();
    PollSession session(Api(), settings);
    SettledRecorder recorder;
    session.AddObserver(&recorder);
    session.SetItems({ ItemOf("D0") });
    QString error;
    ASSERT_TRUE(session.Start(&error)) << error.toStdString();

    struct RequestCase
    {
        const char *name;
        bool write;
        Item item;
        int wantStatus;
        const char *wantOutcome;
    };
    Item broadcastD0 = ItemOf("D0");
    broadcastD0.station = 0;
    const RequestCase cases[] = {
        { "write D20", true, ItemOf("D20"), 1, "served" },
        { "read-once D21", false, ItemOf("D21"), 1, "served" },
        { "write X0 (the driver refuses inputs)", true, ItemOf("X0"), 3,
          "refused: the driver refused it (result 0)" },
        { "read-once D0 at station 0", false, broadcastD0, 3,
          "refused: station 0 is the broadcast address: no PLC answers a read" },
    };
    std::vector<int> ids;
    for (const RequestCase &c : cases) {
        WriteRequest write;
        write.item = c.item;
        write.value = 1;
        write.valueText = QStringLiteral("1");
        ids.push_back(c.write ? session.QueueWrite(write) : session.QueueReadOnce(c.item));
        EXPECT_NE(ids.back(), 0) << c.name;
    }
    ASSERT_TRUE(WaitUntil([&] { return session.RequestsSettled(); }));
    session.Stop();

    const std::vector<HostRequest> settled = recorder.Settled();
    for (size_t i = 0; i < ids.size(); ++i) {
        const RequestCase &c = cases[i];
        SCOPED_TRACE(c.name);
        const auto told = std::count_if(settled.begin(), settled.end(),
                                        [&](const HostRequest &r) { return r.id == ids[i]; });
        EXPECT_EQ(told, 1);
        for (const HostRequest &r : settled) {
            if (r.id != ids[i])
                continue;
            EXPECT_EQ(int(r.status), c.wantStatus);
            EXPECT_EQ(RequestOutcomeText(r), QLatin1String(c.wantOutcome));
        }
    }
    EXPECT_TRUE(session.AnythingFailed()); // the two refusals
}

TEST_F(Session, StartFailsWithTheLinesReasonAndAnotherSessionMayStart)
{
    PollSettings settings;
    settings.line.port = QStringLiteral("/dev/ttyUSB-none");
    {
        PollSession session(Api(), settings);
        QString error;
        EXPECT_FALSE(session.Start(&error));
        EXPECT_TRUE(
            error.startsWith(QLatin1String("/dev/ttyUSB-none: cannot open: no such device")))
            << error.toStdString();
    }
    SimProcess sim({});
    ASSERT_TRUE(sim.Started());
    settings.line.port = sim.Device();
    PollSession first(Api(), settings);
    QString error;
    ASSERT_TRUE(first.Start(&error)) << error.toStdString();
    // The driver has one driver object: a second session at the same time is refused.
    PollSession second(Api(), settings);
    EXPECT_FALSE(second.Start(&error));
    EXPECT_EQ(error, QStringLiteral("another poll session is running in this process"));
    first.Stop();
}

} // namespace
