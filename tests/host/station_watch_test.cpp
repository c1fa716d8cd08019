// Several PLCs on one line: a station that stops answering leaves the scan, is probed at its
// backoff and nothing else is sent to it, refuses writes at once, and joins again with every
// item read anew before it is shown good. The real driver, a real pty to `dvp sim` with a
// silence file, the simulator's log as the record of what went on the wire.

#include "dvp_process.h"

#include "host/driver/driver_api.h"
#include "host/items/items.h"
#include "host/poll/poll_session.h"
#include "host/poll/station_watch.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <mutex>
#include <vector>

namespace {

template<typename Pred> bool WaitUntil(Pred pred, int timeoutMs = 30000)
{
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QThread::msleep(5);
    }
    return true;
}

DriverApi &Api()
{
    static DriverApi api;
    return api;
}

Item ItemOf(const char *text)
{
    Item item;
    QString error;
    ItemOptions options;
    options.multiStation = true;
    EXPECT_TRUE(ParseItem(Api(), QLatin1String(text), options, &item, &error))
        << error.toStdString();
    return item;
}

void WriteFile(const QString &path, const QByteArray &text)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
}

// The simulator's requests to a station: (UTC microseconds, frame) in order.
std::vector<std::pair<qint64, QByteArray>> RequestsTo(const QString &log, const char *station)
{
    std::vector<std::pair<qint64, QByteArray>> out;
    QFile f(log);
    if (!f.open(QIODevice::ReadOnly))
        return out;
    const QByteArray prefix = QByteArray(":") + station;
    for (const QByteArray &line : f.readAll().split('\n')) {
        const QList<QByteArray> words = line.split(' ');
        if (words.size() == 3 && words.at(1) == "rx" && words.at(2).startsWith(prefix))
            out.emplace_back(words.at(0).toLongLong(), words.at(2));
    }
    return out;
}

// What the poll thread told of the stations; at the moment station 3 is ok again, what its
// elements showed.
class StationRecorder : public PollObserver
{
public:
    explicit StationRecorder(const PollSession &session)
        : m_session(session)
    {
    }
    void OnStationChanged(const StationStatus &s) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_changes.push_back(s);
        if (s.station == 3 && s.state == StationState::Ok && m_changes.size() > 3) {
            std::vector<ElementView> views;
            m_session.Elements().ViewRange(*FindRegisterType(QStringLiteral("D")), 3, 0, 4,
                                           m_session.Now(), &views);
            for (const ElementView &v : views)
                m_goodAtRejoin = m_goodAtRejoin || v.quality == Quality::Good;
            m_rejoinSeen = true;
        }
    }
    std::vector<StationStatus> Changes()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_changes;
    }
    bool RejoinSeen()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_rejoinSeen;
    }
    bool GoodAtRejoin()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_goodAtRejoin;
    }

private:
    const PollSession &m_session;
    std::mutex m_mutex;
    std::vector<StationStatus> m_changes;
    bool m_rejoinSeen = false;
    bool m_goodAtRejoin = false;
};

class Stations : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "host_station_tests";
        static char *argv[] = { name, nullptr };
        static QCoreApplication app(argc, argv);
        ASSERT_TRUE(Api().Load(DriverPath())) << Api().ErrorString().toStdString();
    }
    static PollSettings Settings(const QString &device)
    {
        PollSettings settings;
        settings.line.port = device;
        settings.multiStation = true;
        settings.timeoutMs = 150;
        settings.retries = 1;
        settings.stationProbe.probeMs = 300;
        settings.stationProbe.probeMaxMs = 1200;
        return settings;
    }
    static StationStatus StatusOf(const PollSession &session, int station)
    {
        for (const StationStatus &s : session.Stations().Statuses()) {
            if (s.station == station)
                return s;
        }
        return StationStatus();
    }
    // Scans completed in `ms` of polling.
    static qint64 ScansIn(const PollSession &session, int ms)
    {
        const qint64 before = session.Scans();
        QThread::msleep(static_cast<unsigned long>(ms));
        return session.Scans() - before;
    }
};

TEST_F(Stations, ASilentStationLeavesTheScanIsProbedAtItsBackoffAndJoinsAgain)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString log = dir.filePath(QStringLiteral("sim.log"));
    const QString silence = dir.filePath(QStringLiteral("silent"));
    SimProcess sim(
        { "--stations", "1,2,3", "--set", "D0:4=5", "--log", log, "--silence-file", silence });
    ASSERT_TRUE(sim.Started()) << sim.Error().toStdString();

    // The rate of stations 1 and 2 alone.
    qint64 alone = 0;
    {
        PollSession session(Api(), Settings(sim.Device()));
        session.SetItems({ ItemOf("1/D0:4"), ItemOf("2/D0:4") });
        QString error;
        ASSERT_TRUE(session.Start(&error)) << error.toStdString();
        ASSERT_TRUE(WaitUntil([&] { return session.Scans() >= 5; }));
        alone = ScansIn(session, 1500);
        session.Stop();
    }
    ASSERT_GT(alone, 0);

    PollSession session(Api(), Settings(sim.Device()));
    StationRecorder recorder(session);
    session.AddObserver(&recorder);
    session.SetItems({ ItemOf("1/D0:4"), ItemOf("2/D0:4"), ItemOf("3/D0:4") });
    QString error;
    ASSERT_TRUE(session.Start(&error)) << error.toStdString();
    ASSERT_TRUE(WaitUntil([&] { return StatusOf(session, 3).state == StationState::Ok; }));
    ASSERT_TRUE(WaitUntil([&] { return session.Scans() >= 5; }));

    WriteFile(silence, "3\n");
    ASSERT_TRUE(
        WaitUntil([&] { return StatusOf(session, 3).state == StationState::NoAnswer; }, 10000));
    const qint64 markedUtcUs = QDateTime::currentMSecsSinceEpoch() * 1000;
    EXPECT_FALSE(StatusOf(session, 3).inScan);
    EXPECT_EQ(StatusOf(session, 1).state, StationState::Ok);
    EXPECT_EQ(StatusOf(session, 2).state, StationState::Ok);

    // Its elements are stale at once; stations 1 and 2 stay good.
    const RegisterType &d = *FindRegisterType(QStringLiteral("D"));
    std::vector<ElementView> views;
    ASSERT_TRUE(session.Elements().ViewRange(d, 3, 0, 4, session.Now(), &views));
    for (const ElementView &v : views)
        EXPECT_EQ(v.quality, Quality::Stale);
    ASSERT_TRUE(session.Elements().ViewRange(d, 1, 0, 4, session.Now(), &views));
    for (const ElementView &v : views)
        EXPECT_EQ(v.quality, Quality::Good);

    // A write and a one-shot read for it are refused at once, in words.
    std::atomic<int> refused { 0 };
    RequestOptions options;
    options.settled = [&refused](const HostRequest &r) {
        if (r.status == RequestStatus::Refused
            && RequestOutcomeText(r) == QLatin1String("refused: station 3 does not answer"))
            ++refused;
    };
    WriteRequest write;
    write.item = ItemOf("3/D1");
    write.value = 7;
    write.valueText = QStringLiteral("7");
    session.QueueWrite(write, options);
    session.QueueReadOnce(ItemOf("3/D2"), options);
    EXPECT_TRUE(WaitUntil([&] { return refused.load() == 2; }, 2000));

    // Stations 1 and 2 at their rate without 3, probes included (a generous bound), once the
    // line has waited out what the timeouts before the marking may still owe it.
    ASSERT_TRUE(WaitUntil([&] { return StatusOf(session, 3).probes >= 3; }, 10000));
    const qint64 with = ScansIn(session, 1500);
    EXPECT_GE(with * 2, alone) << "alone " << alone << ", with 3 silent " << with;

    // Station 3 answers again: ok, back in the scan, its items good only once read again.
    ASSERT_TRUE(WaitUntil([&] { return StatusOf(session, 3).probes >= 3; }, 10000));
    QFile::remove(silence);
    const qint64 backUtcUs = QDateTime::currentMSecsSinceEpoch() * 1000;
    ASSERT_TRUE(WaitUntil([&] { return recorder.RejoinSeen(); }, 10000));
    EXPECT_FALSE(recorder.GoodAtRejoin());
    ASSERT_TRUE(WaitUntil([&] {
        std::vector<ElementView> v;
        session.Elements().ViewRange(d, 3, 0, 4, session.Now(), &v);
        return v.size() == 4 && v[0].quality == Quality::Good && v[3].quality == Quality::Good
            && v[0].value == 5;
    }));
    EXPECT_TRUE(StatusOf(session, 3).inScan);
    session.Stop();

    // On the wire: after station 3 was marked, only probes went to it (one request of one
    // register each), at waits that double from 300 ms up to 1200 ms, until it answered.
    const auto to3 = RequestsTo(log, "03");
    std::vector<qint64> probes;
    for (const auto &r : to3) {
        if (r.first <= markedUtcUs || r.first >= backUtcUs)
            continue;
        EXPECT_EQ(r.second, QByteArray(":030310000001E9\\r\\n")) << r.second.toStdString();
        probes.push_back(r.first);
    }
    ASSERT_GE(probes.size(), 3u);
    for (std::size_t i = 1; i < probes.size(); ++i) {
        const qint64 gapMs = (probes[i] - probes[i - 1]) / 1000;
        const qint64 wantMs = std::min<qint64>(300 << std::min<std::size_t>(i, 4), 1200);
        EXPECT_GE(gapMs, wantMs - 50) << "probe " << i;
        EXPECT_LE(gapMs, wantMs + 1000) << "probe " << i; // generous: a loaded machine
    }
    // The journal of states: ok, no answer, ok.
    std::vector<StationState> of3;
    for (const StationStatus &s : recorder.Changes()) {
        if (s.station == 3)
            of3.push_back(s.state);
    }
    EXPECT_EQ(
        of3,
        (std::vector<StationState> { StationState::Ok, StationState::NoAnswer, StationState::Ok }));
}

// A device on the line that answers every request with an exception (a misconfigured PLC, or
// another protocol) is marked by its own rule and leaves the scan as a silent one does.
TEST_F(Stations, AStationAnsweringOnlyExceptionsLeavesTheScanToo)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString silence = dir.filePath(QStringLiteral("silent"));
    WriteFile(silence, "3!");
    SimProcess sim({ "--stations", "1,2,3", "--silence-file", silence });
    ASSERT_TRUE(sim.Started()) << sim.Error().toStdString();
    PollSession session(Api(), Settings(sim.Device()));
    session.SetItems({ ItemOf("1/D0:4"), ItemOf("2/D0:4"), ItemOf("3/D0:4") });
    QString error;
    ASSERT_TRUE(session.Start(&error)) << error.toStdString();
    ASSERT_TRUE(
        WaitUntil([&] { return StatusOf(session, 3).state == StationState::NoAnswer; }, 20000));
    const StationStatus three = StatusOf(session, 3);
    EXPECT_TRUE(three.reason.startsWith(QLatin1String("wrong answers: ")))
        << three.reason.toStdString();
    EXPECT_EQ(three.giveUps, 4);
    EXPECT_FALSE(three.inScan);
    EXPECT_EQ(StatusOf(session, 1).state, StationState::Ok);
    EXPECT_EQ(StatusOf(session, 2).state, StationState::Ok);
    // Its probes meet the exception too: it stays out until it answers properly.
    ASSERT_TRUE(WaitUntil([&] { return StatusOf(session, 3).probes >= 1; }, 10000));
    EXPECT_EQ(StatusOf(session, 3).state, StationState::NoAnswer);
    QFile::remove(silence);
    ASSERT_TRUE(WaitUntil([&] { return StatusOf(session, 3).state == StationState::Ok; }, 10000));
    session.Stop();
}

TEST_F(Stations, WithEveryStationSilentNoneLeavesTheScan)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString silence = dir.filePath(QStringLiteral("silent"));
    WriteFile(silence, "1,2");
    SimProcess sim({ "--stations", "1,2", "--silence-file", silence });
    ASSERT_TRUE(sim.Started()) << sim.Error().toStdString();
    PollSettings settings = Settings(sim.Device());
    settings.maxScans = 2; // ends: the scans go on over both stations
    PollSession session(Api(), settings);
    session.SetItems({ ItemOf("1/D0"), ItemOf("2/D0") });
    QString error;
    ASSERT_TRUE(session.Start(&error)) << error.toStdString();
    ASSERT_TRUE(WaitUntil([&] { return session.Scans() >= 2; }, 20000));
    EXPECT_EQ(StatusOf(session, 1).state, StationState::NoAnswer);
    EXPECT_TRUE(StatusOf(session, 1).inScan);
    EXPECT_TRUE(StatusOf(session, 2).inScan);
    EXPECT_EQ(StatusOf(session, 1).probes, 0);
    session.Stop();
}

// The watch's rule, exchange by exchange: (station, result, heard) in, the state out.
TEST(StationRule, WhatMarksAStationAndWhatDoesNot)
{
    struct Step
    {
        int station;
        int result; // 0 refused and repeated, 1 accepted, 11/41/71 given up; -1 a scan ends
        bool heard;
    };
    struct Case
    {
        const char *name;
        std::vector<Step> steps;
        bool marked; // station 3 at the end
    };
    const std::vector<Case> cases {
        { "two give-ups in silence",
          { { 3, 0, false }, { 3, 41, false }, { 3, 41, false } },
          true },
        { "one give-up in silence, then a scan without an answer",
          { { 3, 41, false }, { 1, 1, true }, { -1, 0, false } },
          true },
        { "one give-up and an answer in the scan",
          { { 3, 41, false }, { 3, 1, true }, { -1, 0, false } },
          false },
        { "give-ups where answers arrived and were discarded",
          { { 3, 0, true }, { 3, 41, false }, { 3, 41, true }, { -1, 0, false } },
          false },
        { "an accepted answer between two give-ups",
          { { 3, 41, false }, { 3, 1, true }, { 3, 41, false } },
          false },
        { "three wrong answers", { { 3, 71, true }, { 3, 11, true }, { 3, 71, true } }, false },
        { "four wrong answers",
          { { 3, 71, true }, { 3, 11, true }, { 3, 71, true }, { 3, 11, true } },
          true },
        { "another station's give-ups", { { 1, 41, false }, { 2, 41, false } }, false },
    };
    for (const Case &c : cases) {
        StationWatch watch;
        Item a, b, d;
        a.type = b.type = d.type = FindRegisterType(QStringLiteral("D"));
        a.station = 1;
        b.station = 2;
        d.station = 3;
        watch.SetItems({ a, b, d }, true);
        Micros now = 0;
        for (const Step &step : c.steps) {
            now += 1000;
            if (step.station < 0)
                watch.NoteScanEnd(now);
            else
                watch.NoteExchange(step.station, step.result, step.heard, now, 0);
        }
        EXPECT_EQ(watch.IsSilent(3), c.marked) << c.name;
        EXPECT_EQ(watch.OutOfScan().count(3) == 1, c.marked) << c.name;
    }
}

TEST(StationRule, ProbesBackOffDoublingUpToTheLongestWaitAndAnAnswerEndsThem)
{
    StationProbeSettings settings;
    settings.probeMs = 1000;
    settings.probeMaxMs = 5000;
    StationWatch watch(settings);
    Item a, d;
    a.type = d.type = FindRegisterType(QStringLiteral("D"));
    a.station = 1;
    d.station = 3;
    watch.SetItems({ a, d }, true);
    const Micros s = 1000000;
    watch.NoteExchange(3, 41, false, 0, 0);
    watch.NoteExchange(3, 41, false, 0, 0);
    ASSERT_TRUE(watch.IsSilent(3));
    EXPECT_EQ(watch.ProbeDue(s - 1), 0);
    std::vector<Micros> due;
    Micros now = 0;
    for (int i = 0; i < 5; ++i) {
        while (watch.ProbeDue(now) == 0)
            now += s / 100;
        due.push_back(now);
        watch.NoteProbe(3, ProbeAnswer::None, 0, now, 0);
    }
    EXPECT_EQ(due, (std::vector<Micros> { 1 * s, 3 * s, 7 * s, 12 * s, 17 * s }));
    watch.NoteProbe(3, ProbeAnswer::Read, 0, now, 0);
    EXPECT_FALSE(watch.IsSilent(3));
    EXPECT_EQ(watch.ProbeDue(now + 100 * s), 0);
    EXPECT_TRUE(watch.OutOfScan().empty());
}

// A station marked for its silence that answers a probe with an exception is there again; one
// marked for answering only exceptions is not.
TEST(StationRule, AnExceptionToAProbeBringsBackOnlyASilentStation)
{
    for (const bool wrong : { false, true }) {
        StationProbeSettings settings;
        StationWatch watch(settings);
        Item a, d;
        a.type = d.type = FindRegisterType(QStringLiteral("D"));
        a.station = 1;
        d.station = 3;
        watch.SetItems({ a, d }, true);
        for (int i = 0; i < 4; ++i)
            watch.NoteExchange(3, wrong ? 71 : 41, wrong, 0, 0);
        ASSERT_TRUE(watch.IsSilent(3));
        watch.NoteProbe(3, ProbeAnswer::Exception, 0, 2000000, 0);
        EXPECT_EQ(watch.IsSilent(3), wrong) << (wrong ? "wrong answers" : "silent");
    }
}

TEST(StationRule, OneStationOnTheLineIsNeverLeftOut)
{
    StationWatch watch;
    Item d;
    d.type = FindRegisterType(QStringLiteral("D"));
    d.station = 1;
    watch.SetItems({ d }, true);
    watch.NoteExchange(1, 41, false, 0, 0);
    watch.NoteExchange(1, 41, false, 0, 0);
    EXPECT_FALSE(watch.Active());
    EXPECT_EQ(watch.Statuses().at(0).state, StationState::NoAnswer); // shown
    EXPECT_FALSE(watch.IsSilent(1)); // but nothing refused, nothing left out
    EXPECT_TRUE(watch.OutOfScan().empty());
    EXPECT_EQ(watch.ProbeDue(1000000000), 0);
}

TEST(StationProbeFrame, OneUnitAtTheFirstElementAndOnlyItsOwnAnswerIsGood)
{
    Item item;
    item.type = FindRegisterType(QStringLiteral("M"));
    item.station = 3;
    item.start = 13;
    item.count = 4;
    const StationProbe probe = BuildStationProbe(item);
    // M13 lies in the group of 8 from M8: coils from 0x0808, 8 of them.
    EXPECT_EQ(probe.frame.frame, QByteArray(":030108080008E4\r\n"));
    item.type = FindRegisterType(QStringLiteral("D"));
    item.start = 0;
    const StationProbe d = BuildStationProbe(item);
    EXPECT_EQ(d.frame.frame, QByteArray(":030310000001E9\r\n"));
    const struct
    {
        const char *answer;
        ProbeAnswer want;
    } answers[] = {
        { ":0303020005F3\r\n", ProbeAnswer::Read },
        { ":0403020005F2\r\n", ProbeAnswer::None }, // another station
        { ":0303020005F4\r\n", ProbeAnswer::None }, // bad LRC
        { ":03030400050006EB\r\n", ProbeAnswer::None }, // not the length asked for
        { ":03830278\r\n", ProbeAnswer::Exception },
        { ":04830277\r\n", ProbeAnswer::None }, // another station's exception
        { "", ProbeAnswer::None },
    };
    for (const auto &a : answers)
        EXPECT_EQ(ProbeAnswerOf(d, QByteArray(a.answer)), a.want) << a.answer;
}

} // namespace
