// dvp scan as a commissioning engineer runs it, against `dvp sim` on a real pseudo-terminal
// that answers only at its own baud rate (the pty keeps the rate the scan sets) and station,
// in ASCII or in RTU. The simulator's log shows that the scan only ever read.

#include "dvp_process.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

namespace {

QStringList SimLogFrames(const QString &path)
{
    QFile log(path);
    if (!log.open(QIODevice::ReadOnly))
        return {};
    QStringList lines;
    for (const QByteArray &line : log.readAll().split('\n'))
        if (!line.isEmpty() && !line.startsWith('#'))
            lines << QString::fromLatin1(line);
    return lines;
}

// The simulator at 19200, station 3, found with the default lists through a link to its pty,
// as a new user runs it; the same with --json; the log has requests of function 03 only.
TEST(ScanPty, FindsTheBaudRateAndStation)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString log = dir.filePath("sim.log");
    const QString link = dir.filePath("plc");
    SimProcess sim({ "--baud", "19200", "--stations", "3", "--link", link, "--log", log });
    ASSERT_TRUE(sim.Started()) << sim.Error().toStdString();

    const DvpRun run = RunDvp({ "scan", "--port", link });
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.out.startsWith("station 3 at 19200")) << run.out.toStdString();

    const DvpRun json = RunDvp({ "scan", "--port", link, "--json", "--stations", "1-5" });
    EXPECT_EQ(json.exitCode, 0) << json.err.toStdString();
    ASSERT_EQ(json.JsonLines().size(), 1) << json.out.toStdString();
    const QJsonArray found = json.JsonLines().first().value("found").toArray();
    ASSERT_EQ(found.size(), 1) << json.out.toStdString();
    const QJsonObject plc = found.first().toObject();
    EXPECT_EQ(plc.value("station").toInt(), 3);
    EXPECT_EQ(plc.value("baud").toInt(), 19200);
    EXPECT_EQ(plc.value("mode").toString(), "ascii");
    EXPECT_TRUE(json.JsonLines().first().value("pty").toBool());

    // The probes at the other rates met silence; the scan sent reads and nothing else.
    const QStringList frames = SimLogFrames(log);
    int requests = 0;
    for (const QString &line : frames) {
        const QStringList f = line.split(' ');
        ASSERT_GE(f.size(), 3) << line.toStdString();
        EXPECT_NE(f.at(1), "write") << line.toStdString();
        if (f.at(1) == "rx") {
            ++requests;
            EXPECT_EQ(f.at(2).mid(3, 2), "03") << line.toStdString();
        }
    }
    EXPECT_GE(requests, 2);
}

// A PLC whose port speaks RTU: no ASCII probe is answered, the RTU probe is, and the scan says
// to set the port to ASCII, with exit code 1 as dvp cannot poll it so.
TEST(ScanPty, NamesAPlcThatSpeaksRtu)
{
    SimProcess sim({ "--rtu", "--baud", "38400" });
    ASSERT_TRUE(sim.Started()) << sim.Error().toStdString();
    const DvpRun run = RunDvp({ "scan", "--port", sim.Device(), "--stations", "1-2" });
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    EXPECT_TRUE(
        run.out.contains("a PLC answers in RTU mode at 38400, station 1: set its port to ASCII"))
        << run.out.toStdString();
    // dvp poll at that rate meets silence: the RTU line takes no ASCII request.
    const DvpRun poll
        = RunDvp({ "poll", "--port", sim.Device(), "--driver", DriverPath(), "-b", "38400", "-o",
                   "0.2", "--retries", "0", "--once", "--json", "D0" });
    EXPECT_NE(poll.exitCode, 0);
}

#ifdef DVP_MBPOLL
// The simulator's RTU is Modbus RTU as a foreign master speaks it: mbpoll reads D100:2 (4xxxx
// references 4197, 4198), writes D102 and reads it back.
TEST(ScanPty, SimulatorSpeaksRtuToMbpoll)
{
    SimProcess sim({ "--rtu", "--set", "D100=1234", "--set", "D101=4321" });
    ASSERT_TRUE(sim.Started()) << sim.Error().toStdString();
    // mbpoll OPTIONS DEVICE [VALUES]: a holding register at 9600-8N1, station 1, one poll.
    const auto run = [&sim](const QStringList &options, const QStringList &values, QString *out) {
        QProcess p;
        p.start(QStringLiteral(DVP_MBPOLL),
                QStringList { "-m", "rtu", "-b", "9600", "-P", "none", "-a", "1", "-t", "4", "-o",
                              "2", "-1" }
                    + options + QStringList { sim.Device() } + values);
        if (!p.waitForFinished(30000)) {
            p.kill();
            p.waitForFinished();
            return -1;
        }
        *out = QString::fromLocal8Bit(p.readAllStandardOutput());
        return p.exitCode();
    };
    QString out;
    ASSERT_EQ(run({ "-r", "4197", "-c", "2" }, {}, &out), 0) << out.toStdString();
    EXPECT_TRUE(out.contains("[4197]: \t1234")) << out.toStdString();
    EXPECT_TRUE(out.contains("[4198]: \t4321")) << out.toStdString();
    ASSERT_EQ(run({ "-r", "4199" }, { "55" }, &out), 0) << out.toStdString();
    ASSERT_EQ(run({ "-r", "4199" }, {}, &out), 0) << out.toStdString();
    EXPECT_TRUE(out.contains("[4199]: \t55")) << out.toStdString();
}
#endif

// An adapter that sends every request back before the answer (dvp sim --echo) hides no PLC.
TEST(ScanPty, FindsThePlcBehindAnEchoingAdapter)
{
    SimProcess sim({ "--echo", "--stations", "2" });
    ASSERT_TRUE(sim.Started()) << sim.Error().toStdString();
    const DvpRun run = RunDvp({ "scan", "--port", sim.Device(), "--stations", "1-3" });
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.out.startsWith("station 2 at 9600")) << run.out.toStdString();
}

// Ctrl-C in a long scan: what was found so far is printed, in the lines and in the JSON.
TEST(ScanPty, CtrlCPrintsWhatWasFoundSoFar)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString log = dir.filePath("sim.log");
    SimProcess sim({ "--log", log });
    ASSERT_TRUE(sim.Started()) << sim.Error().toStdString();
    DvpProcess scan({ "scan", "--port", sim.Device(), "--stations", "1-247", "--bauds", "9600" });
    ASSERT_TRUE(scan.WaitForOutput("station 1 at 9600"));
    scan.Interrupt();
    const DvpRun run = scan.Finish();
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(run.out.contains("interrupted after ")) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains("found so far: 1")) << run.out.toStdString();

    DvpProcess json(
        { "scan", "--port", sim.Device(), "--stations", "1-247", "--bauds", "9600", "--json" });
    // Interrupted once it probes stations past the first: the simulator has seen a few.
    const auto requests
        = [&log] { return SimLogFrames(log).filter(QStringLiteral(" rx ")).size(); };
    const int before = requests();
    for (int i = 0; i < 300 && requests() < before + 3; ++i)
        QThread::msleep(100);
    json.Interrupt();
    const DvpRun jsonRun = json.Finish();
    ASSERT_EQ(jsonRun.JsonLines().size(), 1) << jsonRun.out.toStdString();
    const QJsonObject report = jsonRun.JsonLines().first();
    EXPECT_TRUE(report.value("interrupted").toBool());
    EXPECT_EQ(report.value("found").toArray().size(), 1);
    EXPECT_LT(report.value("probes").toInt(), 247);
}

// Nothing on the line: every probe meets silence, the scan says what to check and exits 1.
TEST(ScanPty, SaysWhatToCheckWhenNothingAnswers)
{
    SimProcess sim({ "--stations", "200" });
    ASSERT_TRUE(sim.Started()) << sim.Error().toStdString();
    const DvpRun run = RunDvp({ "scan", "--port", sim.Device(), "--stations", "1", "--bauds",
                                "9600", "--wait-ms", "20" });
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.out.contains("no PLC answered")) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains("D1121")) << run.out.toStdString();
    const DvpRun usage = RunDvp({ "scan", "--port", sim.Device(), "--stations", "0" });
    EXPECT_EQ(usage.exitCode, 2);
    EXPECT_TRUE(usage.err.contains("broadcast")) << usage.err.toStdString();
    const DvpRun missing = RunDvp({ "scan", "--port", "/dev/no-such-adapter" });
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_TRUE(missing.err.startsWith("dvp scan: /dev/no-such-adapter: cannot open"))
        << missing.err.toStdString();
}

} // namespace

namespace {

// The probe against a PLC taking 64 registers and 128 bits a read: both found, in a bounded
// number of reads, the block size suggested for the items and their scan time at it and at the
// current one; the simulator's log holds reads only.
TEST(ScanPty, LimitsFindsTheLargestReadsAndSuggestsTheBlockSize)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString log = dir.filePath("sim.log");
    SimProcess sim({ "--max-read", "64", "--max-bits", "128", "--log", log });
    ASSERT_TRUE(sim.Started()) << sim.Error().toStdString();
    const QStringList known { "scan", "--port",     sim.Device(), "--bauds",
                              "9600", "--stations", "1",          "--limits" };

    const DvpRun run = RunDvp(known + QStringList { "D0:1000" });
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.out.contains("station 1 takes reads of up to 64 registers (function 03) and "
                                 "128 bits (01)"))
        << run.out.toStdString();
    EXPECT_TRUE(run.out.contains("use --block-size 64 for these items (config: block-size = 64"))
        << run.out.toStdString();
    EXPECT_TRUE(run.out.contains("in 16 requests at block size 64;")) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains("in 63 requests at block size 16")) << run.out.toStdString();

    const DvpRun json = RunDvp(known + QStringList { "--json", "--block-size", "32", "D0:100" });
    EXPECT_EQ(json.exitCode, 0) << json.err.toStdString();
    ASSERT_EQ(json.JsonLines().size(), 1) << json.out.toStdString();
    const QJsonObject limits = json.JsonLines().first().value("limits").toObject();
    EXPECT_EQ(limits.value("registers").toInt(), 64);
    EXPECT_EQ(limits.value("bits").toInt(), 128);
    EXPECT_EQ(limits.value("blockSize").toInt(), 64);
    EXPECT_EQ(limits.value("blockSizeWithBits").toInt(), 16);
    EXPECT_EQ(limits.value("config").toString(), "block-size = 64");
    const int probes = limits.value("probes").toInt();
    EXPECT_GE(probes, 2);
    EXPECT_LE(probes, 17);
    const QJsonObject scan = limits.value("scan").toObject();
    EXPECT_EQ(scan.value("suggested").toObject().value("requests").toInt(), 2);
    EXPECT_EQ(scan.value("current").toObject().value("blockSize").toInt(), 32);
    EXPECT_EQ(scan.value("current").toObject().value("requests").toInt(), 4);

    // Without items, the sizes for registers alone and for a list with bits.
    const DvpRun bare = RunDvp(known);
    EXPECT_TRUE(
        bare.out.contains("use --block-size 64 for registers only, 16 with bits in the list"))
        << bare.out.toStdString();

    // Three runs: the scan's read of D0 and the probes, every one a read, nothing written.
    int reads = 0;
    for (const QString &line : SimLogFrames(log)) {
        const QStringList f = line.split(' ');
        ASSERT_GE(f.size(), 3) << line.toStdString();
        EXPECT_NE(f.at(1), "write") << line.toStdString();
        if (f.at(1) == "rx") {
            ++reads;
            const QString function = f.at(2).mid(3, 2);
            EXPECT_TRUE(function == "03" || function == "01") << line.toStdString();
        }
    }
    EXPECT_EQ(reads, 3 * (1 + probes));
}

TEST(ScanPty, LimitsUsageErrors)
{
    EXPECT_EQ(RunDvp({ "scan", "--port", "/dev/null", "D0" }).exitCode, 2);
    EXPECT_EQ(RunDvp({ "scan", "--port", "/dev/null", "--block-size", "16" }).exitCode, 2);
    EXPECT_EQ(RunDvp({ "scan", "--port", "/dev/null", "--limits", "--block-size", "0" }).exitCode,
              2);
    const DvpRun bad = RunDvp({ "scan", "--port", "/dev/null", "--limits", "Q5" });
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_EQ(bad.err.count('\n'), 1) << bad.err.toStdString();
}

} // namespace
