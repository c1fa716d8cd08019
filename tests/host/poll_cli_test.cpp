// `dvp poll` end to end, as an integrator runs it: the real driver library loaded by the
// command, a real pseudo-terminal, and `dvp sim` as a separate process whose memory is preset
// with --set and that misbehaves on demand.

#include "dvp_process.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <atomic>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using Values = std::map<std::string, qint64>;

QStringList Sets(const QStringList &presets)
{
    QStringList args;
    for (const QString &p : presets)
        args << QStringLiteral("--set") << p;
    return args;
}

QStringList PollArgs(const QString &device, const QStringList &more)
{
    return QStringList {
        QStringLiteral("poll"), QStringLiteral("--port"), device, QStringLiteral("--driver"),
        DriverPath(),           QStringLiteral("--json")
    }
    + more;
}

void ExpectValues(const QJsonObject &values, const Values &expected)
{
    for (const auto &[name, value] : expected) {
        const QString key = QString::fromStdString(name);
        ASSERT_TRUE(values.contains(key)) << name << " missing from the JSON values";
        EXPECT_EQ(static_cast<qint64>(values.value(key).toDouble()), value) << name;
    }
}

struct ValueCase
{
    const char *name;
    QStringList simArgs;
    QStringList pollArgs; // items and options
    Values expected;
};

// Every register type read back as the simulator holds it, including the address ranges
// that split a request and the 32-bit counters above 16 bits.
TEST(PollCli, ValuesMatchSimulatorMemory)
{
    const ValueCase cases[] = {
        { "D100:2 words, 65524 unsigned",
          Sets({ "D100=1234", "D101=65524" }),
          { "D100:2" },
          { { "D100", 1234 }, { "D101", 65524 } } },
        { "D101 --signed", Sets({ "D101=65524" }), { "--signed", "D101" }, { { "D101", -12 } } },
        { "X16:3 octal across X17/X20",
          Sets({ "X17=1", "X20=0", "X16=0" }),
          { "X16:3" },
          { { "X16", 0 }, { "X17", 1 }, { "X20", 0 } } },
        { "X377 the last input",
          Sets({ "X377=1" }),
          { "X376:2" },
          { { "X376", 0 }, { "X377", 1 } } },
        { "Y6:2", Sets({ "Y7=1" }), { "Y6:2" }, { { "Y6", 0 }, { "Y7", 1 } } },
        { "M1534:4 across M1536",
          Sets({ "M1535=1", "M1536=1" }),
          { "M1534:4" },
          { { "M1534", 0 }, { "M1535", 1 }, { "M1536", 1 }, { "M1537", 0 } } },
        { "M4095 the last relay", Sets({ "M4095=1" }), { "M4095" }, { { "M4095", 1 } } },
        { "S T C bits",
          Sets({ "S1023=1", "T255=1", "C7=1" }),
          { "S1023", "T254:2", "C7" },
          { { "S1023", 1 }, { "T254", 0 }, { "T255", 1 }, { "C7", 1 } } },
        { "D4094:4 across D4096",
          Sets({ "D4094=1", "D4095=2", "D4096=3", "D4097=4" }),
          { "D4094:4" },
          { { "D4094", 1 }, { "D4095", 2 }, { "D4096", 3 }, { "D4097", 4 } } },
        { "D9998 the last register the editor takes",
          Sets({ "D9998=9998" }),
          { "D9998" },
          { { "D9998", 9998 } } },
        { "TV255 CV199",
          Sets({ "TV255=7", "CV199=65535" }),
          { "TV255", "CV199" },
          { { "TV255", 7 }, { "CV199", 65535 } } },
        { "32CV200 70000, 32CV255 4294967295",
          Sets({ "32CV200=70000", "32CV255=4294967295" }),
          { "32CV200:2", "32CV255" },
          { { "32CV200", 70000 }, { "32CV201", 0 }, { "32CV255", 4294967295LL } } },
        { "blocks of 2 registers, D0:5",
          Sets({ "D0=1", "D4=5" }),
          { "--block-size", "2", "D0:5" },
          { { "D0", 1 }, { "D4", 5 } } },
        { "two stations, 2/D10 and 2/32CV200",
          QStringList { "--stations", "1,2" }
              + Sets({ "1/D10=1", "2/D10=2", "2/32CV200=70000", "2/M1536=1" }),
          { "--multi-station", "1/D10", "2/D10", "2/32CV200", "2/M1535:2" },
          { { "1/D10", 1 },
            { "2/D10", 2 },
            { "2/32CV200", 70000 },
            { "2/M1535", 0 },
            { "2/M1536", 1 } } },
    };
    for (const ValueCase &c : cases) {
        SCOPED_TRACE(c.name);
        SimProcess sim(c.simArgs);
        ASSERT_TRUE(sim.Started()) << sim.Error().toStdString();
        const DvpRun run = RunDvp(PollArgs(sim.Device(), QStringList { "--once" } + c.pollArgs));
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        ASSERT_EQ(run.Scans().size(), 1) << run.out.toStdString();
        ExpectValues(run.LastValues(), c.expected);
    }
}

// Writes of every kind, then a fresh process (empty mirror) reads them back from the PLC.
TEST(PollCli, WritesReachThePlcAndReadBack)
{
    struct WriteCase
    {
        const char *name;
        QStringList writeArgs;
        QStringList readArgs;
        Values expected;
    };
    const WriteCase cases[] = {
        { "words: D5=-2 D4096=0x1F TV3=7 CV199=65535",
          { "--write", "D5=-2", "--write", "D4096=0x1F", "--write", "TV3=7", "--write",
            "CV199=65535" },
          { "D5", "D4096", "TV3", "CV199" },
          { { "D5", 65534 }, { "D4096", 31 }, { "TV3", 7 }, { "CV199", 65535 } } },
        { "a range: D4094:4=9 across D4096",
          { "--write", "D4094:4=9" },
          { "D4093:6" },
          { { "D4093", 0 }, { "D4094", 9 }, { "D4097", 9 }, { "D4098", 0 } } },
        { "bits: Y17=1 M1536=1 S3=1 T4=1 C5=1",
          { "--write", "Y17=1", "--write", "M1536=1", "--write", "S3=1", "--write", "T4=1",
            "--write", "C5=1" },
          { "Y17", "M1535:2", "S3", "T4", "C5" },
          { { "Y17", 1 }, { "M1535", 0 }, { "M1536", 1 }, { "S3", 1 }, { "T4", 1 }, { "C5", 1 } } },
        { "32-bit counters: 32CV210=70000 32CV211=-1",
          { "--write", "32CV210=70000", "--write", "32CV211=-1" },
          { "32CV210:2" },
          { { "32CV210", 70000 }, { "32CV211", 4294967295LL } } },
        { "per station: 2/D7=9 2/32CV200=70000",
          { "--multi-station", "--write", "2/D7=9", "--write", "2/32CV200=70000" },
          { "--multi-station", "2/D7", "2/32CV200", "1/D7" },
          { { "2/D7", 9 }, { "2/32CV200", 70000 }, { "1/D7", 0 } } },
    };
    for (const WriteCase &c : cases) {
        SCOPED_TRACE(c.name);
        SimProcess sim({ "--stations", "1,2" });
        ASSERT_TRUE(sim.Started()) << sim.Error().toStdString();
        const DvpRun write = RunDvp(PollArgs(sim.Device(), QStringList { "--once" } + c.writeArgs));
        EXPECT_EQ(write.exitCode, 0) << write.err.toStdString();
        const QList<QJsonObject> callbacks = write.Events(QStringLiteral("callback"));
        ASSERT_FALSE(callbacks.isEmpty()) << write.out.toStdString();
        for (const QJsonObject &cb : callbacks) {
            EXPECT_EQ(cb.value(QLatin1String("request")).toString(), QStringLiteral("write"));
            EXPECT_EQ(cb.value(QLatin1String("status")).toInt(), 1);
        }
        const DvpRun read = RunDvp(PollArgs(sim.Device(), QStringList { "--once" } + c.readArgs));
        EXPECT_EQ(read.exitCode, 0) << read.err.toStdString();
        ExpectValues(read.LastValues(), c.expected);
    }
}

// Writes and one-shot reads of more elements than the driver's 1024-entry lists hold are handed
// over in parts: every element reaches the PLC before the request is reported served.
TEST(PollCli, RequestsLargerThanTheDriversListsArriveWhole)
{
    struct LargeCase
    {
        const char *name;
        QStringList pollArgs;
        Values readOnce; // values the one-shot read's callback brought
        QStringList readArgs;
        Values expected;
    };
    const LargeCase cases[] = {
        { "--write M0:1100=1",
          { "--write", "M0:1100=1" },
          {},
          { "M1016:96" },
          { { "M1023", 1 }, { "M1024", 1 }, { "M1099", 1 }, { "M1100", 0 } } },
        { "--block-size 1 --write D0:1100=7",
          { "--block-size", "1", "--write", "D0:1100=7" },
          {},
          { "D1050", "D1099:2" },
          { { "D1050", 7 }, { "D1099", 7 }, { "D1100", 0 } } },
        { "--block-size 1 --read-once D1040:1100",
          { "--block-size", "1", "--read-once", "D1040:1100" },
          { { "D1050", 5 }, { "D2064", 9 }, { "D2139", 11 } },
          { "D2139" },
          { { "D2139", 11 } } },
    };
    for (const LargeCase &c : cases) {
        SCOPED_TRACE(c.name);
        SimProcess sim(Sets({ "D1050=5", "D2064=9", "D2139=11" }));
        ASSERT_TRUE(sim.Started()) << sim.Error().toStdString();
        const DvpRun run
            = RunDvp(PollArgs(sim.Device(), QStringList { "--scans", "1", "D0" } + c.pollArgs));
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        const QJsonArray requests = run.Summary().value(QLatin1String("hostRequests")).toArray();
        ASSERT_EQ(requests.size(), 1) << run.out.toStdString();
        EXPECT_EQ(requests.first().toObject().value(QLatin1String("status")).toString(),
                  QStringLiteral("served"));
        const QList<QJsonObject> callbacks = run.Events(QStringLiteral("callback"));
        ASSERT_FALSE(callbacks.isEmpty());
        for (const QJsonObject &cb : callbacks)
            EXPECT_EQ(cb.value(QLatin1String("status")).toInt(), 1);
        if (!c.readOnce.empty())
            ExpectValues(callbacks.last().value(QLatin1String("values")).toObject(), c.readOnce);
        const DvpRun read = RunDvp(PollArgs(sim.Device(), QStringList { "--once" } + c.readArgs));
        EXPECT_EQ(read.exitCode, 0) << read.err.toStdString();
        ExpectValues(read.LastValues(), c.expected);
    }
}

TEST(PollCli, OneShotReadCallsBackOnceWithItsValues)
{
    SimProcess sim(Sets({ "X17=1", "D300=77" }));
    ASSERT_TRUE(sim.Started());
    const DvpRun run = RunDvp(
        PollArgs(sim.Device(), { "--once", "D0", "--read-once", "X16:3", "--read-once", "D300" }));
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QList<QJsonObject> callbacks = run.Events(QStringLiteral("callback"));
    ASSERT_EQ(callbacks.size(), 2) << run.out.toStdString();
    std::map<std::string, QJsonObject> byItem;
    for (const QJsonObject &cb : callbacks) {
        EXPECT_EQ(cb.value(QLatin1String("request")).toString(), QStringLiteral("read-once"));
        EXPECT_EQ(cb.value(QLatin1String("status")).toInt(), 1);
        byItem[cb.value(QLatin1String("item")).toString().toStdString()] = cb;
    }
    ASSERT_EQ(byItem.size(), 2u);
    ExpectValues(byItem["X16:3"].value(QLatin1String("values")).toObject(),
                 { { "X16", 0 }, { "X17", 1 }, { "X20", 0 } });
    ExpectValues(byItem["D300"].value(QLatin1String("values")).toObject(), { { "D300", 77 } });
}

// A PLC that never answers: every item and the write are given up with "no answer" (41 for
// the driver's own variables, ownerId 0), the command says so and exits 1.
TEST(PollCli, SilentPlcGivesUpWithNoAnswerCodes)
{
    SimProcess sim({ "--drop", "1" });
    ASSERT_TRUE(sim.Started());
    const DvpRun run = RunDvp(PollArgs(
        sim.Device(),
        { "--once", "--timeout-ms", "100", "--retries", "1", "D100", "X0", "--write", "D1=1" }));
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1);
    const QJsonObject summary = run.Summary();
    const QJsonObject codes = summary.value(QLatin1String("giveUpsByCode")).toObject();
    EXPECT_EQ(codes.keys(), QStringList { QStringLiteral("41") }) << run.out.toStdString();
    EXPECT_EQ(summary.value(QLatin1String("accepted")).toInt(), 0);
    EXPECT_EQ(summary.value(QLatin1String("exitCode")).toInt(), 1);
    const QList<QJsonObject> scans = run.Scans();
    ASSERT_EQ(scans.size(), 1);
    const QJsonObject states = scans.last().value(QLatin1String("states")).toObject();
    for (const char *item : { "D100", "X0" }) {
        const QJsonObject state = states.value(QLatin1String(item)).toObject();
        EXPECT_EQ(state.value(QLatin1String("state")).toString(), QStringLiteral("given up"))
            << item;
        EXPECT_EQ(state.value(QLatin1String("code")).toInt(), 41) << item;
    }
    const QList<QJsonObject> callbacks = run.Events(QStringLiteral("callback"));
    ASSERT_EQ(callbacks.size(), 1);
    EXPECT_EQ(callbacks.first().value(QLatin1String("status")).toInt(), 2);

    // The plain summary names the code in words.
    const DvpRun text = RunDvp({ "poll", "--port", sim.Device(), "--driver", DriverPath(), "--once",
                                 "--timeout-ms", "100", "--retries", "0", "D100" });
    EXPECT_EQ(text.exitCode, 1);
    EXPECT_TRUE(text.out.contains(QLatin1String("given up: no answer (41) x1")))
        << text.out.toStdString();
}

// Spoilt and late answers are repeated until good: after a few scans every value is right, and
// no late answer was ever taken for the next request's (every scan line holds only true values).
TEST(PollCli, CorruptAndLateAnswersEndCorrectWithRetries)
{
    struct FaultCase
    {
        const char *name;
        QStringList faults;
    };
    const FaultCase cases[] = {
        { "--corrupt 0.3", { "--corrupt", "0.3", "--seed", "7" } },
        // Late answers come just after the 300 ms timeout: an answer that came in time would only
        // be accepted, while the drain of one more timeout leaves a loaded machine ample margin.
        { "--late 0.2 --late-ms 330", { "--late", "0.2", "--late-ms", "330", "--seed", "5" } },
        { "--truncate 0.2 --wrong-station 0.1",
          { "--truncate", "0.2", "--wrong-station", "0.1", "--seed", "3" } },
    };
    // Blocks of equal length and distinct values: an answer taken for another block shows.
    const QStringList presets = Sets({ "D0:4=11", "D100:4=22", "D200:4=33", "D300:4=44" });
    Values expected;
    for (int block = 0; block < 4; ++block) {
        for (int i = 0; i < 4; ++i)
            expected["D" + std::to_string(100 * block + i)] = 11 * (block + 1);
    }
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.name);
        SimProcess sim(presets + c.faults);
        ASSERT_TRUE(sim.Started());
        const DvpRun run = RunDvp(PollArgs(sim.Device(),
                                           { "--scans", "6", "--timeout-ms", "300", "--retries",
                                             "10", "D0:4", "D100:4", "D200:4", "D300:4" }));
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
        const QList<QJsonObject> scans = run.Scans();
        ASSERT_EQ(scans.size(), 6);
        for (const QJsonObject &scan : scans) {
            const QJsonObject values = scan.value(QLatin1String("values")).toObject();
            for (auto it = values.begin(); it != values.end(); ++it) {
                const qint64 v = static_cast<qint64>(it.value().toDouble());
                const std::string key = it.key().toStdString();
                ASSERT_EQ(expected.count(key), 1u) << key;
                // 0 until the element was first read; then only ever the block's own value.
                if (v != 0) {
                    EXPECT_EQ(v, expected.at(key))
                        << key << " in scan " << scan.value(QLatin1String("scan")).toInt();
                }
            }
        }
        ExpectValues(run.LastValues(), expected);
        EXPECT_GT(run.Summary().value(QLatin1String("retries")).toInt(), 0);
    }
}

TEST(PollCli, LocalEchoIsDroppedAndChecked)
{
    SimProcess sim(QStringList { "--echo" } + Sets({ "D100=5" }));
    ASSERT_TRUE(sim.Started());
    const DvpRun echo
        = RunDvp(PollArgs(sim.Device(), { "--once", "--local-echo", "D100", "--write", "D101=6" }));
    EXPECT_EQ(echo.exitCode, 0) << echo.err.toStdString();
    ExpectValues(echo.LastValues(), { { "D100", 5 } });
    EXPECT_EQ(echo.Summary().value(QLatin1String("echoMismatches")).toInt(), 0);
    EXPECT_EQ(echo.Summary().value(QLatin1String("retries")).toInt(), 0);

    // Without --local-echo the echo is taken for the answer and refused every time. The
    // timeout is long enough that a loaded machine never makes an answer late: a late one
    // would be owed, and the echo after it discarded as that answer.
    const DvpRun plain = RunDvp(
        PollArgs(sim.Device(), { "--once", "--timeout-ms", "1000", "--retries", "1", "D100" }));
    EXPECT_EQ(plain.exitCode, 1);
}

// Ctrl-C ends a poll that would run for ever, with its summary and exit code 0.
TEST(PollCli, InterruptStopsCleanlyWithSummary)
{
    SimProcess sim(Sets({ "D1=3" }));
    ASSERT_TRUE(sim.Started());
    DvpProcess poll(PollArgs(sim.Device(), { "-l", "50", "D1" }));
    ASSERT_TRUE(poll.WaitForOutput(QStringLiteral("\"scan\":2")));
    poll.Interrupt();
    const DvpRun run = poll.Finish();
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_GE(run.Summary().value(QLatin1String("scans")).toInt(), 2);
    ExpectValues(run.LastValues(), { { "D1", 3 } });
}

// The simulator goes away and comes back on the same link: the poll reports the line lost
// once, keeps the values, and resumes; a write queued meanwhile reaches the PLC.
TEST(PollCli, LineLostAndBack)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString link = dir.filePath(QStringLiteral("plc"));
    auto sim = std::make_unique<SimProcess>(QStringList { "--link", link } + Sets({ "D1=3" }));
    ASSERT_TRUE(sim->Started());
    DvpProcess poll({ "poll", "--port", link, "--driver", DriverPath(), "--json", "-l", "100",
                      "--timeout-ms", "200", "D1" });
    ASSERT_TRUE(poll.WaitForOutput(QStringLiteral("\"scan\":2")));
    sim.reset();
    ASSERT_TRUE(poll.WaitForOutput(QStringLiteral("line-lost")));
    sim = std::make_unique<SimProcess>(QStringList { "--link", link } + Sets({ "D1=4" }));
    ASSERT_TRUE(sim->Started());
    ASSERT_TRUE(poll.WaitForOutput(QStringLiteral("line-back")));
    ASSERT_TRUE(poll.WaitForOutput(QStringLiteral("\"D1\":4")));
    poll.Interrupt();
    const DvpRun run = poll.Finish();
    EXPECT_EQ(run.Events(QStringLiteral("line-lost")).size(), 1);
    EXPECT_EQ(run.Events(QStringLiteral("line-back")).size(), 1);
    ExpectValues(run.LastValues(), { { "D1", 4 } });
    EXPECT_EQ(run.Summary().value(QLatin1String("linesLost")).toInt(), 1);
}

// A pseudo-terminal named by its number is not reopened once it is gone: the number goes to
// the next program that asks for a terminal, and requests must not reach that one.
TEST(PollCli, ANumberedPtyThatIsGoneIsNotReopened)
{
    auto sim = std::make_unique<SimProcess>(Sets({ "D1=3" }));
    ASSERT_TRUE(sim->Started());
    DvpProcess poll({ "poll", "--port", sim->Device(), "--driver", DriverPath(), "--json", "-l",
                      "100", "--timeout-ms", "200", "D1" });
    ASSERT_TRUE(poll.WaitForOutput(QStringLiteral("\"scan\":2")));
    sim.reset();
    ASSERT_TRUE(poll.WaitForOutput(QStringLiteral("line-lost")));
    // Whatever pty number it gets, a new simulator hears nothing from this poll.
    sim = std::make_unique<SimProcess>(Sets({ "D1=4" }));
    ASSERT_TRUE(sim->Started());
    EXPECT_FALSE(poll.WaitForOutput(QStringLiteral("line-back"), 3000));
    poll.Interrupt();
    const DvpRun run = poll.Finish();
    EXPECT_EQ(run.Events(QStringLiteral("line-back")).size(), 0);
    EXPECT_EQ(run.Summary().value(QLatin1String("linesLost")).toInt(), 1);
}

// A serial device server in raw TCP mode: polled through the same line, and a dropped
// connection is reopened like a lost serial line.
TEST(PollCli, TcpLineIsPolledAndReconnected)
{
    auto sim
        = std::make_unique<SimProcess>(QStringList { "--tcp", "127.0.0.1:0" } + Sets({ "D1=5" }));
    ASSERT_TRUE(sim->Started()) << sim->Error().toStdString();
    const QString address = sim->Device();
    ASSERT_TRUE(address.startsWith(QLatin1String("tcp://127.0.0.1:"))) << address.toStdString();
    const DvpRun once = RunDvp(PollArgs(address, { "--once", "D1" }));
    EXPECT_EQ(once.exitCode, 0) << once.err.toStdString();
    ExpectValues(once.LastValues(), { { "D1", 5 } });

    DvpProcess poll(PollArgs(address, { "-l", "100", "--timeout-ms", "200", "D1" }));
    ASSERT_TRUE(poll.WaitForOutput(QStringLiteral("\"scan\":2")));
    sim.reset();
    ASSERT_TRUE(poll.WaitForOutput(QStringLiteral("line-lost")));
    const QString hostPort = address.mid(static_cast<int>(qstrlen("tcp://")));
    sim = std::make_unique<SimProcess>(QStringList { "--tcp", hostPort } + Sets({ "D1=6" }));
    ASSERT_TRUE(sim->Started()) << sim->Error().toStdString();
    ASSERT_TRUE(poll.WaitForOutput(QStringLiteral("\"D1\":6")));
    poll.Interrupt();
    const DvpRun run = poll.Finish();
    EXPECT_EQ(run.Events(QStringLiteral("line-back")).size(), 1);
    // Values came back, but a run that lost its line does not end as a sound one.
    EXPECT_EQ(run.exitCode, 1);
}

// A TCP server on 127.0.0.1 that accepts every connection and closes it at once, as a device
// server whose serial side is gone does.
class ClosingServer
{
public:
    ClosingServer()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr *>(&a), len) != 0
            || ::listen(m_fd, 8) != 0
            || ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] {
            // Bounded: it ends with the test, at the latest after a minute.
            for (int i = 0; i < 6000 && !m_stop; ++i) {
                pollfd p { m_fd, POLLIN, 0 };
                if (::poll(&p, 1, 10) == 1) {
                    const int c = ::accept(m_fd, nullptr, nullptr);
                    if (c >= 0)
                        ::close(c);
                }
            }
        });
    }
    ~ClosingServer()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    QString Address() const { return QStringLiteral("tcp://127.0.0.1:%1").arg(m_port); }

private:
    int m_fd = -1;
    int m_port = 0;
    std::atomic_bool m_stop { false };
    std::thread m_thread;
};

// A run in which the line was lost or an item was never read is no sound run: it exits 1 and
// the summary names the items never read.
TEST(PollCli, ARunThatLostItsLineOrNeverReadAnItemExitsOne)
{
    struct EndCase
    {
        const char *name;
        bool closingServer; // poll a server that closes every connection, else a simulator
        QStringList simArgs;
        QStringList pollArgs;
        bool lineLost;
    };
    const EndCase cases[] = {
        { "tcp server closing every connection, --seconds 1.5 D0",
          true,
          {},
          { "--seconds", "1.5", "D0" },
          true },
        { "--delay-ms 3000, --seconds 0.5 D0",
          false,
          { "--delay-ms", "3000" },
          { "--seconds", "0.5", "D0" },
          false },
    };
    for (const EndCase &c : cases) {
        SCOPED_TRACE(c.name);
        ClosingServer server;
        SimProcess sim(c.closingServer ? QStringList { "--tcp", "127.0.0.1:0" } : c.simArgs);
        ASSERT_TRUE(sim.Started());
        const DvpRun run
            = RunDvp(PollArgs(c.closingServer ? server.Address() : sim.Device(), c.pollArgs));
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 1) << run.out.toStdString() << run.err.toStdString();
        const QJsonObject summary = run.Summary();
        EXPECT_EQ(summary.value(QLatin1String("neverRead")).toArray(), QJsonArray { "D0" });
        EXPECT_EQ(summary.value(QLatin1String("linesLost")).toInt() > 0, c.lineLost);
        const DvpRun text
            = RunDvp({ "poll", "--port", c.closingServer ? server.Address() : sim.Device(),
                       "--driver", DriverPath(), "-q", "--seconds", "0.5", "D0" });
        EXPECT_EQ(text.exitCode, 1);
        EXPECT_TRUE(text.out.contains(QLatin1String("\nnever read: D0\n")))
            << text.out.toStdString();
    }
}

// A stop while a write is on the line: the request went out, so it is counted, recorded and
// not reported served.
TEST(PollCli, AStopWhileAWriteIsOnTheLineCountsIt)
{
    SimProcess sim({ "--delay-ms", "1500" });
    ASSERT_TRUE(sim.Started());
    QTemporaryDir dir;
    const QString recording = dir.filePath(QStringLiteral("w.jsonl"));
    const DvpRun run = RunDvp(
        PollArgs(sim.Device(), { "--write", "D100=5", "--seconds", "0.4", "--record", recording }));
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    const QJsonObject summary = run.Summary();
    EXPECT_EQ(summary.value(QLatin1String("requests")).toInt(), 1) << run.out.toStdString();
    EXPECT_EQ(summary.value(QLatin1String("charsSent")).toInt(),
              static_cast<int>(qstrlen(":01101064000102000573\r\n")));
    QFile file(recording);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().contains(":01101064000102000573")) << recording.toStdString();
}

// A write to station 0 goes out as a broadcast, which every PLC carries out and none answers:
// it is sent, and reported so, never as confirmed.
TEST(PollCli, AWriteToStationZeroIsReportedAsABroadcastUnconfirmed)
{
    SimProcess sim({});
    ASSERT_TRUE(sim.Started());
    const DvpRun run = RunDvp(PollArgs(sim.Device(), { "--station", "0", "--write", "D0=5" }));
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QJsonArray requests = run.Summary().value(QLatin1String("hostRequests")).toArray();
    ASSERT_EQ(requests.size(), 1) << run.out.toStdString();
    EXPECT_EQ(requests.first().toObject().value(QLatin1String("status")).toString(),
              QStringLiteral("broadcast, unconfirmed"));
    const DvpRun read = RunDvp(PollArgs(sim.Device(), { "--once", "D0" }));
    ExpectValues(read.LastValues(), { { "D0", 5 } });
}

// A device another dvp holds is refused under any of its names, naming the holder: the same
// name, and a link to it (as /dev/serial/by-id/... is to /dev/ttyUSB0).
TEST(PollCli, BusyDeviceIsRefusedUnderAnyNameAndItsHolderNamed)
{
    SimProcess sim({});
    ASSERT_TRUE(sim.Started());
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString link = dir.filePath(QStringLiteral("plc-link"));
    ASSERT_TRUE(QFile::link(sim.Device(), link));
    DvpProcess holder(PollArgs(sim.Device(), { "-l", "100", "D1" }));
    ASSERT_TRUE(holder.WaitForOutput(QStringLiteral("\"scan\":1")));
    for (const QString &name : { sim.Device(), link }) {
        SCOPED_TRACE(name.toStdString());
        const DvpRun run = RunDvp(PollArgs(name, { "-q", "--once", "D1" }));
        EXPECT_EQ(run.exitCode, 2);
        const QString expected = QStringLiteral("dvp poll: %1: cannot open: busy: %2 is held by "
                                                "dvp (pid %3)\n")
                                     .arg(name, sim.Device())
                                     .arg(holder.Pid());
        EXPECT_EQ(run.err.toStdString(), expected.toStdString());
    }
    holder.Interrupt();
    EXPECT_EQ(holder.Finish().exitCode, 0);
}

struct UsageCase
{
    const char *name;
    QStringList args; // after "poll"; "PTY" stands for the simulator's device
    int exitCode;
    const char *message;
};

// Each mistake a user can make gives one line on stderr naming it, and exit code 2.
TEST(PollCli, UserErrorsGiveOneClearLine)
{
    SimProcess sim({});
    ASSERT_TRUE(sim.Started());
    const UsageCase cases[] = {
        { "no --port", { "D1" }, 2, "--port DEVICE is required" },
        { "missing device",
          { "--port", "/dev/ttyUSB-none", "D1" },
          2,
          "/dev/ttyUSB-none: cannot open: no such device" },
        { "missing device hint", { "--port", "/dev/ttyUSB-none", "D1" }, 2, "/dev/serial/by-id/" },
        { "driver file missing",
          { "--port", "PTY", "--driver", "/nonexistent/libDeltaDVP.so", "D1" },
          2,
          "no such file" },
        { "driver lacks an export",
          { "--port", "PTY", "--driver", DVP_NO_EXPORTS_LIBRARY, "D1" },
          2,
          "lacks the export SetComInfo" },
        { "unknown type Q5", { "--port", "PTY", "Q5" }, 2, "item Q5: unknown register type" },
        { "lowercase d5", { "--port", "PTY", "d5" }, 2, "item d5: unknown register type" },
        { "X18 not octal",
          { "--port", "PTY", "X18" },
          2,
          "item X18: Address Format:ooo, range:0~377" },
        { "X400 out of range",
          { "--port", "PTY", "X400" },
          2,
          "item X400: Address Format:ooo, range:0~377" },
        { "D10000 out of range",
          { "--port", "PTY", "D10000" },
          2,
          "item D10000: Address Format:ddddd, range: 0~9999" },
        { "M5000 outside the device",
          { "--port", "PTY", "M5000" },
          2,
          "item M5000: outside the PLC's M (M0..M4095)" },
        { "32CV100 outside the counters",
          { "--port", "PTY", "32CV100" },
          2,
          "outside the PLC's 32CV (32CV200..32CV255)" },
        { "D100:x count",
          { "--port", "PTY", "D100:x" },
          2,
          "item D100:x: the count after ':' must be a number" },
        { "--write without =",
          { "--port", "PTY", "--write", "D100" },
          2,
          "--write D100: expected ITEM=VALUE" },
        { "--write X0", { "--port", "PTY", "--write", "X0=1" }, 2, "X0 is an input: the PLC takes no writes to it" },
        { "D100=70000",
          { "--port", "PTY", "--write", "D100=70000" },
          2,
          "value 70000 does not fit D100" },
        { "M1=2", { "--port", "PTY", "--write", "M1=2" }, 2, "0 or 1 for a bit" },
        { "D1=abc", { "--port", "PTY", "--write", "D1=abc" }, 2, "value abc: not a number" },
        { "station prefix without --multi-station",
          { "--port", "PTY", "2/D1" },
          2,
          "needs --multi-station" },
        { "--json --csv",
          { "--port", "PTY", "--json", "--csv", "D1" },
          2,
          "--json and --csv exclude each other" },
        { "--once --scans",
          { "--port", "PTY", "--once", "--scans", "2", "D1" },
          2,
          "--once excludes --scans" },
        { "-o and --timeout-ms",
          { "--port", "PTY", "-o", "1", "--timeout-ms", "5", "D1" },
          2,
          "-o and --timeout-ms" },
        { "parity X", { "--port", "PTY", "-P", "X", "D1" }, 2, "--parity X: expected N, E, O" },
        { "baud abc",
          { "--port", "PTY", "-b", "abc", "D1" },
          2,
          "--baud abc: expected a whole number" },
        { "-o 0.0004",
          { "--port", "PTY", "-o", "0.0004", "D1" },
          2,
          "-o 0.0004: expected seconds" },
        { "--station 0 D0",
          { "--port", "PTY", "--station", "0", "D0" },
          2,
          "cannot read D0: station 0 is the broadcast address" },
        { "--multi-station 0/D0",
          { "--port", "PTY", "--multi-station", "1/D1", "0/D0" },
          2,
          "cannot read 0/D0: station 0 is the broadcast address" },
        { "--station 0 --read-once D0",
          { "--port", "PTY", "--station", "0", "--read-once", "D0" },
          2,
          "cannot read D0: station 0 is the broadcast address" },
        { "probe max below the first probe",
          { "--port", "PTY", "--station-probe-ms", "5000", "--station-probe-max-ms", "1000", "D1" },
          2,
          "--station-probe-max-ms 1000 is below --station-probe-ms 5000" },
        { "probe 0",
          { "--port", "PTY", "--station-probe-ms", "0", "D1" },
          2,
          "--station-probe-ms 0: expected a whole number 1..3600000" },
        { "unknown option", { "--port", "PTY", "--bogus", "D1" }, 2, "Unknown option 'bogus'" },
        { "nothing to do", { "--port", "PTY" }, 2, "nothing to do" },
    };
    for (const UsageCase &c : cases) {
        SCOPED_TRACE(c.name);
        QStringList args { QStringLiteral("poll") };
        for (const QString &a : c.args)
            args << (a == QLatin1String("PTY") ? sim.Device() : a);
        if (!c.args.contains(QStringLiteral("--driver")))
            args << QStringLiteral("--driver") << DriverPath();
        const DvpRun run = RunDvp(args);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, c.exitCode);
        const QStringList lines = run.ErrLines();
        ASSERT_EQ(lines.size(), 1) << run.err.toStdString();
        EXPECT_TRUE(lines.first().contains(QLatin1String(c.message)))
            << lines.first().toStdString();
    }
}

TEST(PollCli, SettingsLineAndQuiet)
{
    SimProcess sim({});
    ASSERT_TRUE(sim.Started());
    const DvpRun run = RunDvp(
        { "poll", "--port", sim.Device(), "--driver", DriverPath(),   "--once", "-b", "19200",
          "-d",   "8",      "-P",         "none",     "-s",           "2",      "-a", "1",
          "-o",   "0.5",    "--retries",  "3",        "--block-size", "8",      "D1" });
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.out.startsWith(
        sim.Device()
        + QStringLiteral(" 19200-8N2 station 1, block 8, timeout 0.50 s, retries 3\n")))
        << run.out.toStdString();
    const DvpRun quiet
        = RunDvp({ "poll", "--port", sim.Device(), "--driver", DriverPath(), "-1", "-q", "D1" });
    EXPECT_EQ(quiet.exitCode, 0);
    EXPECT_FALSE(quiet.out.contains(QLatin1String("station 1, block"))) << quiet.out.toStdString();
    EXPECT_TRUE(quiet.out.contains(QLatin1String("scan 1 D1=0"))) << quiet.out.toStdString();
}

} // namespace

namespace {

// The quantities of the reads of function 03 the simulator's log holds, in order.
QList<int> LoggedRegisterReads(const QString &path)
{
    QFile log(path);
    QList<int> quantities;
    if (!log.open(QIODevice::ReadOnly))
        return quantities;
    for (const QByteArray &line : log.readAll().split('\n')) {
        const QList<QByteArray> f = line.split(' ');
        if (f.size() >= 3 && f.at(1) == "rx" && f.at(2).mid(3, 2) == "03")
            quantities << f.at(2).mid(9, 4).toInt(nullptr, 16);
    }
    return quantities;
}

// --block-size auto against a PLC taking 64 registers and 128 bits a read: the read list is
// built with 64 for registers alone, with 16 where bits are polled too (one block size for
// both), and said so in one event.
TEST(PollCli, BlockSizeAutoBuildsTheReadListWithThePlcsLimits)
{
    struct Case
    {
        QStringList items;
        QString said;
        int blocks;
    };
    const Case cases[] = {
        { { "D0:200" }, "takes 64 registers, 128 bits a read (13 probes); block size 64", 4 },
        { { "D0:200", "M0:64" }, "; block size 16", 14 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.items.join(' ').toStdString());
        QTemporaryDir dir;
        const QString log = dir.filePath("sim.log");
        SimProcess sim(
            { "--max-read", "64", "--max-bits", "128", "--log", log, "--set", "D199=7" });
        ASSERT_TRUE(sim.Started()) << sim.Error().toStdString();
        const DvpRun run = RunDvp(PollArgs(
            sim.Device(), QStringList { "--block-size", "auto", "--scans", "2" } + c.items));
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        const QList<QJsonObject> rebuilt = run.Events("read-list");
        ASSERT_EQ(rebuilt.size(), 1) << run.out.toStdString();
        EXPECT_TRUE(rebuilt.first().value("message").toString().contains(c.said))
            << rebuilt.first().value("message").toString().toStdString();
        EXPECT_EQ(rebuilt.first().value("result").toInt(), c.blocks);
        ExpectValues(run.LastValues(), { { "D199", 7 } });
        EXPECT_EQ(run.Summary().value("giveUps").toInt(), 0) << run.out.toStdString();
        // After the probes, every read of registers within the limit.
        const QList<int> reads = LoggedRegisterReads(log);
        ASSERT_GE(reads.size(), 8);
        for (int q : reads.mid(8))
            EXPECT_LE(q, 64);
    }
}

// A fixed block size above the PLC's limit: the refusals (exception 03) lower it to the limit
// once, the read list is rebuilt, and the next scan reads every element.
TEST(PollCli, AReadRefusedAsTooLargeLowersTheBlockSizeOnce)
{
    SimProcess sim({ "--max-read", "50", "--set", "D0=3", "--set", "D199=7" });
    ASSERT_TRUE(sim.Started()) << sim.Error().toStdString();
    QTemporaryDir dir;
    const QString recording = dir.filePath("lowered.jsonl");
    const DvpRun run = RunDvp(PollArgs(
        sim.Device(), { "--block-size", "100", "--scans", "3", "--record", recording, "D0:200" }));
    const QList<QJsonObject> rebuilt = run.Events("read-list");
    ASSERT_EQ(rebuilt.size(), 1) << run.out.toStdString();
    EXPECT_TRUE(rebuilt.first().value("message").toString().startsWith(
        "block size 100 -> 50: station 1 refused a read of 100 registers with exception 03 and "
        "takes 50"))
        << rebuilt.first().value("message").toString().toStdString();
    ExpectValues(run.LastValues(), { { "D0", 3 }, { "D199", 7 } });
    // The request refused was the driver's to finish: repeated, then given up once.
    const QJsonObject stats = run.Summary();
    EXPECT_EQ(stats.value("giveUps").toInt(), 1) << run.out.toStdString();
    EXPECT_EQ(stats.value("blockSize").toInt(), 50);
    EXPECT_EQ(stats.value("blockSizeLowered").toInt(), 1);
    // The recording replays as it ran: its rebuild carries the block size it was made with.
    const DvpRun replay = RunDvp({ "replay", recording, "--driver", DriverPath() });
    EXPECT_EQ(replay.exitCode, 0) << replay.out.toStdString() << replay.err.toStdString();
    EXPECT_TRUE(replay.out.contains("no divergence")) << replay.out.toStdString();
}

} // namespace
