#include "sim_line.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

namespace {

QByteArray Wire(const char *frame)
{
    return QByteArray(frame) + "\r\n";
}

std::string Text(const QByteArray &bytes)
{
    return bytes.toStdString();
}

// A simulator on a pty and the test's end of it, opened as a poller opens the device.
class SimOnPty : public testing::Test
{
protected:
    void StartSim(QStringList args)
    {
        args.prepend(QStringLiteral("--pty"));
        ASSERT_TRUE(sim.Start(args)) << "dvp sim gave no device";
        line = std::make_unique<PtyEnd>(sim.FirstLine());
        ASSERT_TRUE(line->IsOpen()) << sim.FirstLine().toStdString();
    }

    QByteArray Exchange(const char *request, int lines = 1)
    {
        line->Send(Wire(request));
        return line->ReadLines(lines);
    }

    SimChild sim;
    std::unique_ptr<PtyEnd> line;
};

TEST_F(SimOnPty, AnswersOnThePtyAndAfterThePollerReopensIt)
{
    StartSim({ QStringLiteral("--set"), QStringLiteral("D100=10") });
    EXPECT_TRUE(sim.FirstLine().startsWith(QLatin1String("/dev/")))
        << sim.FirstLine().toStdString();
    EXPECT_EQ(Text(Exchange(":01031064000187")), Text(Wire(":010302000AF0")));
    // 06, as general Modbus tools write; then the poller closes the device and opens it again
    EXPECT_EQ(Text(Exchange(":0106106400077E")), Text(Wire(":0106106400077E")));
    line->Close();
    line = std::make_unique<PtyEnd>(sim.FirstLine());
    EXPECT_EQ(Text(Exchange(":01031064000187")), Text(Wire(":0103020007F3")));
    EXPECT_EQ(sim.Stop(SIGINT), 0);
}

TEST_F(SimOnPty, ABroadcastChangesEveryStationAndGetsNoAnswer)
{
    StartSim({ QStringLiteral("--stations"), QStringLiteral("1,2"), QStringLiteral("--set"),
               QStringLiteral("2/D100=5") });
    EXPECT_EQ(Text(Exchange(":02031064000186")), Text(Wire(":0203020005F4")));
    EXPECT_EQ(Text(Exchange(":01031064000187")), Text(Wire(":0103020000FA")));
    // D100 = 7 to station 0: the next characters on the line are the next request's answer
    line->Send(Wire(":00101064000102000772"));
    EXPECT_EQ(Text(Exchange(":01031064000187")), Text(Wire(":0103020007F3")));
    EXPECT_EQ(Text(Exchange(":02031064000186")), Text(Wire(":0203020007F2")));
}

TEST_F(SimOnPty, DropOneNeverAnswers)
{
    StartSim({ QStringLiteral("--drop"), QStringLiteral("1") });
    for (int i = 0; i < 3; ++i)
        line->Send(Wire(":01031064000187"));
    EXPECT_EQ(Text(line->ReadFor(1500)), "");
}

struct FaultRow
{
    const char *option;
    const char *answer; // to ":01031064000187", D100 holding 0
};

class SimFault : public SimOnPty, public testing::WithParamInterface<FaultRow>
{
};

TEST_P(SimFault, SpoilsEveryAnswerAtAShareOfOne)
{
    StartSim({ QLatin1String(GetParam().option), QStringLiteral("1") });
    const QByteArray expected(GetParam().answer);
    line->Send(Wire(":01031064000187"));
    EXPECT_EQ(Text(line->ReadChars(expected.size())), Text(expected));
    // and nothing after it
    EXPECT_EQ(Text(line->ReadFor(200)), "");
}

INSTANTIATE_TEST_SUITE_P(Faults, SimFault,
                         testing::Values(FaultRow { "--corrupt", ":0103020000FB\r\n" },
                                         FaultRow { "--truncate", ":0103020000F" },
                                         FaultRow { "--wrong-station", ":0203020000F9\r\n" },
                                         FaultRow { "--exception", ":01830478\r\n" }),
                         [](const testing::TestParamInfo<FaultRow> &row) {
                             return std::string(row.param.option + 2) == "wrong-station"
                                 ? std::string("wrong_station")
                                 : std::string(row.param.option + 2);
                         });

TEST_F(SimOnPty, AnswersWaitForTheirWireTimeAndTheDelay)
{
    // 15 characters at 1200 baud take 125 ms, and 100 ms more on top
    StartSim({ QStringLiteral("--pace"), QStringLiteral("1200"), QStringLiteral("--delay-ms"),
               QStringLiteral("100") });
    line->Send(Wire(":01031064000187"));
    EXPECT_EQ(Text(line->ReadFor(150)), "");
    EXPECT_EQ(Text(line->ReadLines()), Text(Wire(":0103020000FA")));
}

// Paced both ways, the request's 17 characters at 1200 baud (142 ms) come before the answer's
// 15 (125 ms): nothing within 240 ms, the answer after.
TEST_F(SimOnPty, PacedRequestsTakeTheirWireTimeToo)
{
    StartSim(
        { QStringLiteral("--pace"), QStringLiteral("1200"), QStringLiteral("--pace-requests") });
    line->Send(Wire(":01031064000187"));
    EXPECT_EQ(Text(line->ReadFor(240)), "");
    EXPECT_EQ(Text(line->ReadLines()), Text(Wire(":0103020000FA")));
}

// A PLC with read limits takes reads up to them and refuses larger ones with exception 03.
TEST_F(SimOnPty, RefusesReadsBeyondItsLimits)
{
    StartSim({ QStringLiteral("--max-read"), QStringLiteral("2"), QStringLiteral("--max-bits"),
               QStringLiteral("8") });
    EXPECT_EQ(Text(Exchange(":01031064000286")), Text(Wire(":01030400000000F8")));
    EXPECT_EQ(Text(Exchange(":01031064000385")), Text(Wire(":01830379")));
    EXPECT_EQ(Text(Exchange(":010108000008EE")), Text(Wire(":01010100FD")));
    EXPECT_EQ(Text(Exchange(":010108000009ED")), Text(Wire(":0181037B")));
    EXPECT_EQ(Text(Exchange(":010204000009F0")), Text(Wire(":0182037A")));
}

TEST_F(SimOnPty, EchoesEveryRequestBeforeItsAnswer)
{
    StartSim({ QStringLiteral("--echo"), QStringLiteral("--set"), QStringLiteral("Y0:3=1") });
    EXPECT_EQ(Text(Exchange(":010105000008F1", 2)),
              Text(Wire(":010105000008F1") + Wire(":01010107F6")));
    // a request nobody answers is echoed all the same, as the adapter sends it back
    EXPECT_EQ(Text(Exchange(":02031064000186")), Text(Wire(":02031064000186")));
}

TEST_F(SimOnPty, LateAnswersComeAfterTheirDelay)
{
    StartSim({ QStringLiteral("--late"), QStringLiteral("1"), QStringLiteral("--late-ms"),
               QStringLiteral("400") });
    line->Send(Wire(":01031064000187"));
    // nothing at once, the answer later
    EXPECT_EQ(Text(line->ReadFor(150)), "");
    EXPECT_EQ(Text(line->ReadLines()), Text(Wire(":0103020000FA")));
}

// A PLC answers one request at a time, in order: an answer held back holds back the next.
// Seed 1 makes the first of these requests late and the second not.
TEST_F(SimOnPty, ALateAnswerHoldsBackEveryAnswerAfterIt)
{
    StartSim({ QStringLiteral("--late"), QStringLiteral("0.5"), QStringLiteral("--late-ms"),
               QStringLiteral("300"), QStringLiteral("--seed"), QStringLiteral("1"),
               QStringLiteral("--set"), QStringLiteral("D100:2=5"), QStringLiteral("--set"),
               QStringLiteral("D101=6") });
    line->Send(Wire(":01031064000187")); // D100, late
    line->Send(Wire(":01031065000186")); // D101, on time but behind it
    EXPECT_EQ(Text(line->ReadFor(150)), "");
    EXPECT_EQ(Text(line->ReadLines(2)), Text(Wire(":0103020005F5") + Wire(":0103020006F4")));
}

// The stray fault sends a copy of the answer before, ahead of the request's own: seed 4 gives
// it to the third request.
TEST_F(SimOnPty, AStrayAnswerIsACopyOfTheOneBeforeItOutOfTurn)
{
    StartSim({ QStringLiteral("--late"), QStringLiteral("0.5"), QStringLiteral("--stray"),
               QStringLiteral("0.3"), QStringLiteral("--seed"), QStringLiteral("4"),
               QStringLiteral("--set"), QStringLiteral("D100=5"), QStringLiteral("--set"),
               QStringLiteral("D101=6") });
    EXPECT_EQ(Text(Exchange(":01031064000187")), Text(Wire(":0103020005F5")));
    EXPECT_EQ(Text(Exchange(":01031065000186")), Text(Wire(":0103020006F4")));
    EXPECT_EQ(Text(Exchange(":01031064000187", 2)),
              Text(Wire(":0103020006F4") + Wire(":0103020005F5")));
}

TEST_F(SimOnPty, PingPongAnswersWithTheCharactersAskedFor)
{
    StartSim({ QStringLiteral("--pingpong") });
    line->Send("!20\n");
    const QByteArray answer = line->ReadLines();
    EXPECT_EQ(answer.size(), 20);
    EXPECT_TRUE(answer.endsWith("\r\n"));
    // Modbus is still served beside it
    EXPECT_EQ(Text(Exchange(":01031064000187")), Text(Wire(":0103020000FA")));
}

TEST_F(SimOnPty, TheSameSeedSpoilsTheSameAnswers)
{
    const QStringList faults { QStringLiteral("--seed"), QStringLiteral("42"),
                               QStringLiteral("--corrupt"), QStringLiteral("0.5") };
    StartSim(faults);
    QByteArray first;
    for (int i = 0; i < 20; ++i)
        first += Exchange(":01031064000187");
    EXPECT_EQ(sim.Stop(SIGTERM), 0);

    SimChild again;
    ASSERT_TRUE(again.Start(QStringList { QStringLiteral("--pty") } + faults));
    PtyEnd other(again.FirstLine());
    QByteArray second;
    for (int i = 0; i < 20; ++i) {
        other.Send(Wire(":01031064000187"));
        second += other.ReadLines();
    }
    EXPECT_EQ(Text(first), Text(second));
    // about half of them have the LRC one too high
    EXPECT_TRUE(first.contains(Wire(":0103020000FA")));
    EXPECT_TRUE(first.contains(Wire(":0103020000FB")));
}

TEST_F(SimOnPty, LogsFramesFaultsAndAppliedWrites)
{
    QTemporaryDir dir;
    const QString log = dir.filePath(QStringLiteral("sim.log"));
    StartSim({ QStringLiteral("--stations"), QStringLiteral("1,2"), QStringLiteral("--log"), log });
    EXPECT_EQ(Text(Exchange(":01031064000187")), Text(Wire(":0103020000FA")));
    // Y0..Y2 = on, off, on to station 1; D100 = 7 to every station
    EXPECT_EQ(Text(Exchange(":010F050000030105E2")), Text(Wire(":010F05000003E8")));
    line->Send(Wire(":00101064000102000772"));
    EXPECT_EQ(Text(Exchange(":0106106400077E")), Text(Wire(":0106106400077E")));
    EXPECT_EQ(sim.Stop(SIGTERM), 0);

    QFile file(log);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QStringList events;
    for (const QByteArray &raw : file.readAll().split('\n')) {
        if (raw.isEmpty() || raw.startsWith('#'))
            continue;
        const QList<QByteArray> fields = raw.split(' ');
        ASSERT_GE(fields.size(), 3) << raw.toStdString();
        EXPECT_GT(fields[0].toLongLong(), 1000000000000000LL) << "microseconds since the epoch";
        events.append(QString::fromLatin1(raw.mid(fields[0].size() + 1)));
    }
    EXPECT_EQ(events.join(QLatin1Char('\n')).toStdString(),
              (QStringList {
                   QStringLiteral("rx :01031064000187\\r\\n"),
                   QStringLiteral("tx :0103020000FA\\r\\n"),
                   QStringLiteral("rx :010F050000030105E2\\r\\n"),
                   QStringLiteral("write 1 Y0 1"),
                   QStringLiteral("write 1 Y1 0"),
                   QStringLiteral("write 1 Y2 1"),
                   QStringLiteral("tx :010F05000003E8\\r\\n"),
                   QStringLiteral("rx :00101064000102000772\\r\\n"),
                   QStringLiteral("write 1 D100 7"),
                   QStringLiteral("write 2 D100 7"),
                   QStringLiteral("rx :0106106400077E\\r\\n"),
                   QStringLiteral("write 1 D100 7"),
                   QStringLiteral("tx :0106106400077E\\r\\n"),
               })
                  .join(QLatin1Char('\n'))
                  .toStdString());
}

TEST_F(SimOnPty, AFloodOfRequestsStarvesNeitherTimersNorSignals)
{
    StartSim({ QStringLiteral("--live") });
    // D0 read as fast as the line takes it, for a second and more
    std::atomic<bool> stop { false };
    PtyEnd *end = line.get();
    QByteArray last;
    std::thread pump([end, &stop, &last] {
        QByteArray burst;
        for (int i = 0; i < 200; ++i)
            burst += Wire(":010310000001EB");
        QByteArray got;
        while (!stop) {
            end->Send(burst);
            got = (got + end->ReadFor(1)).right(64);
            const int at = got.lastIndexOf(":010302", got.size() - 15);
            if (at >= 0)
                last = got.mid(at, 15);
        }
    });
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 1500)
        QThread::msleep(50);
    // the signal is heard in the flood
    const int code = sim.Stop(SIGTERM);
    stop = true;
    pump.join();
    EXPECT_EQ(code, 0);
    // and the live timer ran between requests: D0 counted on
    ASSERT_TRUE(last.startsWith(":010302")) << Text(last);
    EXPECT_GE(last.mid(7, 4).toInt(nullptr, 16), 2) << Text(last);
}

TEST(SimProcess, SigtermEndsItWithExitZeroAndRemovesTheLink)
{
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("plc"));
    // a stale file where the link goes is replaced
    QFile stale(link);
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.close();

    SimChild sim;
    ASSERT_TRUE(sim.Start({ QStringLiteral("--pty"), QStringLiteral("--link"), link }));
    EXPECT_EQ(QFileInfo(link).symLinkTarget(), sim.FirstLine());
    PtyEnd line(link);
    ASSERT_TRUE(line.IsOpen());
    line.Send(Wire(":01031064000187"));
    EXPECT_EQ(Text(line.ReadLines()), Text(Wire(":0103020000FA")));
    EXPECT_EQ(sim.Stop(SIGTERM), 0);
    EXPECT_FALSE(QFileInfo(link).isSymLink());
    EXPECT_FALSE(QFileInfo::exists(link));
}

TEST(SimProcess, ServesASerialPort)
{
    // the test's own pty stands for the serial line; the simulator opens its slave as a port
    PtyEnd master = PtyEnd::NewPair();
    ASSERT_TRUE(master.IsOpen());
    SimChild sim;
    ASSERT_TRUE(sim.Start({ QStringLiteral("--port"), master.SlavePath(), QStringLiteral("--set"),
                            QStringLiteral("32CV200=70000") }));
    EXPECT_EQ(sim.FirstLine(), master.SlavePath());
    master.Send(Wire(":01030EC8000125"));
    EXPECT_EQ(Text(master.ReadLines()), Text(Wire(":0103040001117076")));
}

TEST(SimProcess, ALostSerialPortEndsItWithExitOne)
{
    PtyEnd master = PtyEnd::NewPair();
    ASSERT_TRUE(master.IsOpen());
    SimChild sim;
    ASSERT_TRUE(sim.Start({ QStringLiteral("--port"), master.SlavePath() }));
    master.Send(Wire(":01031064000187"));
    EXPECT_EQ(Text(master.ReadLines()), Text(Wire(":0103020000FA")));
    // the far end goes away, as an unplugged adapter does: reported, not spun on
    master.Close();
    EXPECT_EQ(sim.WaitForExit(), 1);
}

TEST(SimProcess, ServesRawModbusAsciiOnTcp)
{
    SimChild sim;
    ASSERT_TRUE(sim.Start({ QStringLiteral("--tcp"), QStringLiteral("0"), QStringLiteral("--set"),
                            QStringLiteral("D0=5") }));
    const QString address = sim.FirstLine();
    ASSERT_TRUE(address.startsWith(QLatin1String("tcp://127.0.0.1:"))) << address.toStdString();
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"),
                         quint16(address.section(QLatin1Char(':'), -1).toUInt()));
    ASSERT_TRUE(socket.waitForConnected(10000));
    socket.write(Wire(":010310000001EB"));
    QByteArray answer;
    while (!answer.endsWith('\n') && socket.waitForReadyRead(10000))
        answer += socket.readAll();
    EXPECT_EQ(Text(answer), Text(Wire(":0103020005F5")));
    EXPECT_EQ(sim.Stop(SIGINT), 0);
}

struct UsageRow
{
    const char *name;
    QStringList args;
};

class SimUsage : public testing::TestWithParam<UsageRow>
{
};

TEST_P(SimUsage, GivesOneLineAndExitTwo)
{
    QString error;
    EXPECT_EQ(SimChild::RunToEnd(GetParam().args, &error), 2);
    EXPECT_EQ(error.count(QLatin1Char('\n')), 1) << error.toStdString();
    EXPECT_TRUE(error.startsWith(QLatin1String("dvp sim: "))) << error.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Errors, SimUsage,
    testing::Values(
        UsageRow { "no_line", {} },
        UsageRow { "two_lines",
                   { QStringLiteral("--pty"), QStringLiteral("--tcp"), QStringLiteral("0") } },
        UsageRow { "unknown_option", { QStringLiteral("--pty"), QStringLiteral("--fast") } },
        UsageRow { "stray_argument", { QStringLiteral("--pty"), QStringLiteral("D100") } },
        UsageRow { "set_X8",
                   { QStringLiteral("--pty"), QStringLiteral("--set"), QStringLiteral("X8=1") } },
        UsageRow {
            "set_D100_70000",
            { QStringLiteral("--pty"), QStringLiteral("--set"), QStringLiteral("D100=70000") } },
        UsageRow {
            "set_station_not_served",
            { QStringLiteral("--pty"), QStringLiteral("--set"), QStringLiteral("3/D100=1") } },
        UsageRow {
            "stations_0",
            { QStringLiteral("--pty"), QStringLiteral("--stations"), QStringLiteral("0,1") } },
        UsageRow { "drop_2",
                   { QStringLiteral("--pty"), QStringLiteral("--drop"), QStringLiteral("2") } },
        UsageRow { "shares_above_1",
                   { QStringLiteral("--pty"), QStringLiteral("--drop"), QStringLiteral("0.6"),
                     QStringLiteral("--late"), QStringLiteral("0.6") } },
        UsageRow { "parity_X",
                   { QStringLiteral("--pty"), QStringLiteral("--parity"), QStringLiteral("X") } },
        UsageRow { "baud_fast",
                   { QStringLiteral("--pty"), QStringLiteral("--baud"), QStringLiteral("fast") } },
        UsageRow { "tcp_port_70000", { QStringLiteral("--tcp"), QStringLiteral("70000") } },
        UsageRow {
            "max_read_126",
            { QStringLiteral("--pty"), QStringLiteral("--max-read"), QStringLiteral("126") } },
        UsageRow {
            "max_bits_2001",
            { QStringLiteral("--pty"), QStringLiteral("--max-bits"), QStringLiteral("2001") } },
        UsageRow { "pace_requests_alone",
                   { QStringLiteral("--pty"), QStringLiteral("--pace-requests") } },
        UsageRow { "link_with_tcp",
                   { QStringLiteral("--tcp"), QStringLiteral("0"), QStringLiteral("--link"),
                     QStringLiteral("/tmp/x") } }),
    [](const testing::TestParamInfo<UsageRow> &row) { return std::string(row.param.name); });

TEST(SimProcess, AMissingPortIsNamedWithTheSystemsReason)
{
    QString error;
    EXPECT_EQ(SimChild::RunToEnd({ QStringLiteral("--port"), QStringLiteral("/dev/ttyNoSuchPort") },
                                 &error),
              1);
    EXPECT_TRUE(error.contains(QLatin1String("/dev/ttyNoSuchPort"))) << error.toStdString();
    EXPECT_EQ(error.count(QLatin1Char('\n')), 1) << error.toStdString();
}

TEST(SimProcess, HelpListsEveryOptionWithItsDefault)
{
    EnsureApplication();
    QProcess process;
    process.start(QStringLiteral(DVP_EXECUTABLE),
                  { QStringLiteral("sim"), QStringLiteral("--help") });
    ASSERT_TRUE(process.waitForFinished(20000));
    EXPECT_EQ(process.exitCode(), 0);
    const QString help = QString::fromLocal8Bit(process.readAllStandardOutput());
    for (const char *option :
         { "--pty",       "--port",    "--tcp",       "--link",          "--baud",
           "--data-bits", "--parity",  "--stop-bits", "--stations",      "--set",
           "--live",      "--pace",    "--delay-ms",  "--echo",          "--seed",
           "--drop",      "--corrupt", "--truncate",  "--wrong-station", "--exception",
           "--late",      "--late-ms", "--stray",     "--log",           "--pingpong" })
        EXPECT_TRUE(help.contains(QLatin1String(option))) << option;
    for (const char *value :
         { "default 9600", "default 7", "default E", "default 1500", "MICROSECONDS" })
        EXPECT_TRUE(help.contains(QLatin1String(value))) << value;
}

} // namespace
