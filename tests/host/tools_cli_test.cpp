// `dvp addr`, `dvp frame` and `dvp demo` as a user runs them.

#include "dvp_process.h"

#include <gtest/gtest.h>

#include <QFileInfo>

namespace {

struct ToolCase
{
    const char *name;
    QStringList args;
    int exitCode;
    const char *output; // expected on stdout
};

TEST(ToolsCli, AddrAndFrame)
{
    const ToolCase cases[] = {
        { "addr X 17", { "addr", "X", "17" }, 0, "X17: element 15 (X17), Modbus address 0x040F" },
        { "addr X 18", { "addr", "X", "18" }, 1, "X18: Address Format:ooo, range:0~377" },
        { "addr D 4095 --count 2",
          { "addr", "D", "4095", "--count", "2" },
          0,
          "element 4095..4096 (D4095..D4096)" },
        { "addr 32CV 200",
          { "addr", "32CV", "200" },
          0,
          "element 200 (32CV200), Modbus address 0x0EC8" },
        { "addr D 100 --lang zh --count 9999",
          { "addr", "D", "100", "--count", "9999", "--lang", "zh" },
          1,
          "地址格式: ddddd, 范围: 0~9999" },
        { "addr Q 1", { "addr", "Q", "1" }, 1, "Register error!" },
        { "addr D100",
          { "addr", "D100" },
          0,
          "D100: element 100 (D100), Modbus address 0x1064 (4196, reference 44197); read with 03, "
          "written with 06 (one) or 16 (several)" },
        { "addr X17", { "addr", "X17" }, 0, "(1039, reference 11040); read with 02, an input" },
        { "addr M1536:16",
          { "addr", "M1536:16" },
          0,
          "element 1536..1551 (M1536..M1551), Modbus address 0xB000 (45056, reference 045057); "
          "read with 01 (or 02), written with 05 (one) or 15 (several)" },
        { "addr X8", { "addr", "X8" }, 1, "(X is numbered in octal: X7 is followed by X10)" },
        { "frame --build read D100 4",
          { "frame", "--build", "read D100 4" },
          0,
          ":01031064000484\\r\\n   st 1 fn 03 read D100 x4, LRC ok (84)" },
        { "frame --build write 2/D10 0x1F --station 5",
          { "frame", "--build", "write 2/D10 0x1F", "--station", "5" },
          0,
          ":0210100A00010200" },
        { "frame :01031064000187\\r\\n",
          { "frame", ":01031064000187\\r\\n" },
          0,
          "st 1 fn 03 read D100 x1, LRC ok" },
        { "frame read D100 and its answer",
          { "frame", ":01031064000187\\r\\n", ":010302000AF0\\r\\n" },
          0,
          "st 1 fn 03 answer 2 bytes: D100=10, LRC ok" },
        { "frame bad LRC :010302000AF1",
          { "frame", ":010302000AF1\\r\\n" },
          1,
          "LRC F1 bad, expected F0" },
        { "frame read X17 :010204080008E9",
          { "frame", ":010204080008E9\\r\\n" },
          0,
          "read X10 x8" },
        { "frame write M1536 :01050B00FF00F0",
          { "frame", ":0105B000FF004B\\r\\n" },
          0,
          "write M1536 x1: M1536=1" },
        { "frame exception :018302 7A",
          { "frame", ":0183027A\\r\\n" },
          0,
          "exception 02 (illegal data address)" },
        { "frame garbage", { "frame", "hello" }, 1, "not a frame" },
    };
    for (const ToolCase &c : cases) {
        SCOPED_TRACE(c.name);
        QStringList args = c.args;
        args << QStringLiteral("--driver") << DriverPath();
        if (args.first() == QLatin1String("frame"))
            args = c.args;
        const DvpRun run = RunDvp(args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err.toStdString();
        EXPECT_TRUE(run.out.contains(QString::fromUtf8(c.output))) << run.out.toStdString();
    }
}

// What is installed, for a bug report: dvp's version, the driver it loads, Qt's.
TEST(ToolsCli, VersionNamesDvpItsDriverAndQt)
{
    const DvpRun text = RunDvp({ "--version", "--driver", DriverPath() });
    EXPECT_EQ(text.exitCode, 0) << text.err.toStdString();
    EXPECT_TRUE(text.out.startsWith(QLatin1String("dvp "))) << text.out.toStdString();
    EXPECT_TRUE(text.out.contains(QStringLiteral("Qt %1").arg(QLatin1String(qVersion()))));
    const DvpRun json = RunDvp({ "version", "--json", "--driver", DriverPath() });
    EXPECT_EQ(json.exitCode, 0) << json.err.toStdString();
    ASSERT_EQ(json.JsonLines().size(), 1) << json.out.toStdString();
    const QJsonObject o = json.JsonLines().first();
    EXPECT_FALSE(o.value(QStringLiteral("dvp")).toString().isEmpty());
    const QJsonObject driver = o.value(QStringLiteral("driver")).toObject();
    EXPECT_TRUE(driver.value(QStringLiteral("loaded")).toBool());
    EXPECT_EQ(driver.value(QStringLiteral("file")).toString(),
              QFileInfo(DriverPath()).canonicalFilePath());
    EXPECT_GT(driver.value(QStringLiteral("size")).toDouble(), 0);
    EXPECT_TRUE(text.out.contains(driver.value(QStringLiteral("file")).toString()));
    EXPECT_EQ(o.value(QStringLiteral("qt")).toObject().value(QStringLiteral("runtime")).toString(),
              QLatin1String(qVersion()));
    // A driver that does not load is reported, and is no error of the version command.
    const DvpRun missing = RunDvp({ "version", "--json", "--driver", "/nonexistent/libx.so" });
    EXPECT_EQ(missing.exitCode, 0);
    ASSERT_EQ(missing.JsonLines().size(), 1);
    EXPECT_FALSE(missing.JsonLines()
                     .first()
                     .value(QStringLiteral("driver"))
                     .toObject()
                     .value(QStringLiteral("error"))
                     .toString()
                     .isEmpty());
}

// The frames of a --trace, read back by `dvp frame` from standard input: answers are decoded
// against their requests.
TEST(ToolsCli, FrameReadsATrace)
{
    SimProcess sim({ "--set", "D100=10", "--set", "M1536=1" });
    ASSERT_TRUE(sim.Started());
    const DvpRun trace = RunDvp({ "poll", "--port", sim.Device(), "--driver", DriverPath(),
                                  "--once", "-v", "D100", "M1536" });
    ASSERT_EQ(trace.exitCode, 0) << trace.err.toStdString();
    QProcess frame;
    frame.start(DvpPath(), { QStringLiteral("frame") });
    ASSERT_TRUE(frame.waitForStarted());
    frame.write(trace.out.toUtf8());
    frame.closeWriteChannel();
    ASSERT_TRUE(frame.waitForFinished(60000));
    const QString out = QString::fromUtf8(frame.readAllStandardOutput());
    EXPECT_EQ(frame.exitCode(), 0) << out.toStdString();
    EXPECT_TRUE(out.contains(QLatin1String("answer 2 bytes: D100=10, LRC ok")))
        << out.toStdString();
    EXPECT_TRUE(out.contains(QLatin1String("M1536=1 M1537=0"))) << out.toStdString();
}

// The README's first command ends in `dvp demo`: it must run to its summary by itself.
TEST(ToolsCli, DemoRunsToItsSummary)
{
    const DvpRun run = RunDvp({ "demo", "--seconds", "3" }, 120000);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.out.contains(QLatin1String("poll statistics"))) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains(QLatin1String("write D102=4321: served")))
        << run.out.toStdString();
    EXPECT_TRUE(run.out.contains(QLatin1String("read-once X0:16: served")))
        << run.out.toStdString();
    EXPECT_TRUE(run.out.contains(QLatin1String("D4096=4096"))) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains(QLatin1String("32CV201=100000"))) << run.out.toStdString();

    const DvpRun faults = RunDvp({ "demo", "--seconds", "3", "--faults", "--json" }, 120000);
    ASSERT_TRUE(faults.finished);
    EXPECT_NE(faults.exitCode, 2) << faults.err.toStdString();
    EXPECT_GT(faults.Summary().value(QLatin1String("retries")).toInt(), 0)
        << faults.out.toStdString();
}

} // namespace
