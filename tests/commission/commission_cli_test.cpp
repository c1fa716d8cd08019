// dvp poll as a commissioning engineer meets it, against dvp sim on a pseudo-terminal: a PLC at
// another station, an echoing adapter, exceptions, answers from another station, garbled
// answers; values never read; D register pairs; the pace of lines off a terminal.

#include "dvp_process.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QRegularExpression>

namespace {

QStringList PollArgs(const QString &device, const QStringList &more)
{
    return QStringList { "poll", "--port", device, "--driver", DriverPath() } + more;
}

QStringList Findings(const DvpRun &run)
{
    QStringList findings;
    for (const QJsonValue &v : run.Summary().value("findings").toArray())
        findings << v.toString();
    return findings;
}

// Against the wrong station nothing was ever read: no 0 is shown for any element, in any form.
TEST(CommissionCli, ValuesNeverReadAreNotShownAsZero)
{
    SimProcess sim({ "--stations", "2" });
    ASSERT_TRUE(sim.Started());
    const QStringList quick { "--once", "-q", "--timeout-ms", "100", "--retries", "0" };
    const DvpRun json
        = RunDvp(PollArgs(sim.Device(), quick + QStringList { "--json", "D0:2", "M0:2" }));
    ASSERT_TRUE(json.finished);
    EXPECT_EQ(json.exitCode, 1);
    const QJsonObject values = json.LastValues();
    for (const char *name : { "D0", "D1", "M0", "M1" }) {
        ASSERT_TRUE(values.contains(name)) << name;
        EXPECT_TRUE(values.value(name).isNull()) << name << " " << json.out.toStdString();
    }
    const DvpRun plain = RunDvp(PollArgs(sim.Device(), quick + QStringList { "D0:2" }));
    EXPECT_TRUE(plain.out.contains("scan 1 D0=-- D1=-- [D0:2 given up (41)]"))
        << plain.out.toStdString();
    const DvpRun csv = RunDvp(PollArgs(sim.Device(), quick + QStringList { "--csv", "D0:2" }));
    EXPECT_TRUE(csv.out.contains(QRegularExpression(",1,--,--,given up \\(41\\)\n")))
        << csv.out.toStdString();
}

// An item split over two requests (block size 1) whose second request is given up: its first
// element has its value, the second was never read. The seed drops exactly the second answer;
// the timeout leaves a busy machine time for the first.
TEST(CommissionCli, SplitItemShowsWhichElementsWereRead)
{
    SimProcess sim({ "--drop", "0.5", "--seed", "3", "--set", "D0:2=7" });
    ASSERT_TRUE(sim.Started());
    const DvpRun run = RunDvp(PollArgs(sim.Device(),
                                       { "--once", "-q", "--json", "--timeout-ms", "400",
                                         "--retries", "0", "--block-size", "1", "D0:2" }));
    ASSERT_TRUE(run.finished);
    const QJsonObject values = run.LastValues();
    EXPECT_EQ(values.value("D0").toInt(), 7) << run.out.toStdString();
    EXPECT_TRUE(values.value("D1").isNull()) << run.out.toStdString();
    // Part of the item was never read: the run does not count as a success.
    EXPECT_EQ(run.Summary().value("neverRead").toArray(), QJsonArray { "D0:2" });
    EXPECT_EQ(run.exitCode, 1);
}

struct CheckCase
{
    const char *name; // the simulator's fault
    QStringList simArgs;
    QStringList pollArgs;
    QString finding; // a part of the one finding
};

// The timeout leaves a busy machine time for the answers that do come, so that none is taken
// for silence.
TEST(CommissionCli, SummarySaysWhatToCheck)
{
    const CheckCase cases[] = {
        { "PLC at station 2, polled at 1",
          { "--stations", "2" },
          { "D0:4" },
          "no answer at all to 2 requests: the A/B wiring" },
        // A write and a one-shot read that get no answer read as a polled read does.
        { "PLC at station 2, a write",
          { "--stations", "2" },
          { "--write", "D5=1" },
          "no answer at all to 2 requests: the A/B wiring" },
        { "PLC at station 2, a one-shot read",
          { "--stations", "2" },
          { "--read-once", "D5" },
          "no answer at all to 2 requests: the A/B wiring" },
        // One answer only: a repeat may meet the real answer behind the echo on a busy machine.
        { "--echo without --local-echo",
          { "--echo" },
          { "--retries", "0", "D0:4" },
          "1 of 1 answers were the request itself: the adapter echoes what it sends; add "
          "--local-echo" },
        { "--exception 1",
          { "--exception", "1" },
          { "D0:4" },
          "the PLC answered exception 04 (slave device failure) 2 times" },
        { "--wrong-station 1",
          { "--wrong-station", "1" },
          { "D0:4" },
          "answers come from station 2 (2 times), not station 1: poll with --station 2" },
        { "--corrupt 1",
          { "--corrupt", "1" },
          { "D0:4" },
          "2 of 2 answers were garbled (bad LRC, or not Modbus ASCII): check the format" },
    };
    for (const CheckCase &c : cases) {
        SCOPED_TRACE(c.name);
        SimProcess sim(c.simArgs);
        ASSERT_TRUE(sim.Started());
        const QStringList args
            = QStringList { "--once", "-q", "--timeout-ms", "300", "--retries", "1" } + c.pollArgs;
        const DvpRun json = RunDvp(PollArgs(sim.Device(), args + QStringList { "--json" }));
        ASSERT_TRUE(json.finished);
        EXPECT_EQ(json.exitCode, 1);
        const QStringList findings = Findings(json);
        ASSERT_EQ(findings.size(), 1) << json.out.toStdString();
        EXPECT_TRUE(findings.first().contains(c.finding)) << findings.first().toStdString();
        const DvpRun plain = RunDvp(PollArgs(sim.Device(), args));
        EXPECT_TRUE(plain.out.contains("\ncheck: " + c.finding)) << plain.out.toStdString();
    }
}

// Off a terminal plain lines come once a second, the last scan included; -l gives every scan.
TEST(CommissionCli, OffATerminalALineASecondOrEveryScanWithL)
{
    SimProcess sim({ "--set", "D0=3" });
    ASSERT_TRUE(sim.Started());
    const QRegularExpression scanLine("^\\S+ scan (\\d+) D0=3$",
                                      QRegularExpression::MultilineOption);
    const DvpRun paced = RunDvp(PollArgs(sim.Device(), { "-q", "--seconds", "2.5", "D0" }));
    ASSERT_TRUE(paced.finished);
    QList<int> scans;
    for (auto it = scanLine.globalMatch(paced.out); it.hasNext();)
        scans << it.next().captured(1).toInt();
    ASSERT_GE(scans.size(), 2) << paced.out.toStdString();
    EXPECT_LE(scans.size(), 4) << paced.out.toStdString();
    const QRegularExpression summary("\n(\\d+) scans, ");
    const QRegularExpressionMatch total = summary.match(paced.out);
    ASSERT_TRUE(total.hasMatch());
    EXPECT_EQ(scans.last(), total.captured(1).toInt()) << paced.out.toStdString();

    const DvpRun every = RunDvp(PollArgs(sim.Device(), { "-q", "-l", "0", "--scans", "25", "D0" }));
    int lines = 0;
    for (auto it = scanLine.globalMatch(every.out); it.hasNext(); it.next())
        ++lines;
    EXPECT_EQ(lines, 25) << every.out.toStdString();
}

struct PairCase
{
    const char *name;
    QStringList pollArgs;
    QString key;
    double value;
};

TEST(CommissionCli, RegisterPairsAndSignedCounters)
{
    SimProcess sim({ "--set", "D0=0", "--set", "D1=0x3FC0", "--set", "D2=0xFFFE", "--set",
                     "D3=0xFFFF", "--set", "32CV200=4294967295" });
    ASSERT_TRUE(sim.Started());
    const PairCase cases[] = {
        { "D0:2 --float", { "--float", "D0:2" }, "D0", 1.5 },
        { "D2:2 --int32", { "--int32", "D2:2" }, "D2", -2 },
        { "D2:2 --uint32", { "--uint32", "D2:2" }, "D2", 4294967294.0 },
        { "D1:2 --uint32 --swap-words",
          { "--uint32", "--swap-words", "D1:2" },
          "D1",
          static_cast<double>(0x3FC0FFFEu) },
        { "32CV200 --signed", { "--signed", "32CV200" }, "32CV200", -1 },
        { "32CV200", { "32CV200" }, "32CV200", 4294967295.0 },
    };
    for (const PairCase &c : cases) {
        SCOPED_TRACE(c.name);
        const DvpRun run
            = RunDvp(PollArgs(sim.Device(), QStringList { "--once", "--json" } + c.pollArgs));
        ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
        const QJsonObject values = run.LastValues();
        EXPECT_EQ(values.keys(), QStringList { c.key }) << run.out.toStdString();
        EXPECT_EQ(values.value(c.key).toDouble(), c.value) << run.out.toStdString();
    }
    const DvpRun csv
        = RunDvp(PollArgs(sim.Device(), { "--once", "--csv", "-q", "--int32", "D0:4" }));
    EXPECT_TRUE(csv.out.startsWith("time,scan,D0,D2,state D0:4\n")) << csv.out.toStdString();
    EXPECT_TRUE(csv.out.contains(",1,1069547520,-2,ok\n")) << csv.out.toStdString();
    const DvpRun line = RunDvp(PollArgs(sim.Device(), { "--once", "--float", "D0:2" }));
    EXPECT_TRUE(line.out.contains("D pairs as float, low word first")) << line.out.toStdString();
    EXPECT_TRUE(line.out.contains(" scan 1 D0=1.5\n")) << line.out.toStdString();

    const DvpRun odd = RunDvp(PollArgs(sim.Device(), { "--once", "--int32", "D0:3" }));
    EXPECT_EQ(odd.exitCode, 2);
    EXPECT_EQ(odd.ErrLines(),
              QStringList { "dvp poll: item D0:3: a pair view needs an even number of registers "
                            "(e.g. D0:4)" });
}

} // namespace
