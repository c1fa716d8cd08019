// The Win32 serial line. Its pieces on their own (the DCB made from each setting, the port
// names, the open failures in words), and, with DVP_TEST_COM naming a COM port that a native
// `dvp sim --pty` answers on (winline_live.sh maps it in a wine prefix of its own), the line
// against that simulator: exchanges, a timeout, stale input, a stop, a missing port, and the
// simulator killed and started again.

#include "host/line/win_serial_line.h"
#include "host/ports/ports.h"
#include "host/sim/sim_channel.h"
#include "protocol/encoding.h"
#include "sim/line_framer.h"
#include "sim/plc_stations.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstring>

namespace {

// D0 as the simulator is started with it (--set D0=1234).
constexpr int kStation = 1;
constexpr int kSilentStation = 9;
constexpr quint16 kD0 = 1234;

QByteArray ReadD0Request(int station)
{
    // Function 03 from Modbus address 0x1000 (D0), one register.
    const QByteArray body = QByteArray::fromHex("10000001");
    return EncodeRequest(station, 0x03, body);
}

QByteArray ReadD0Answer()
{
    QByteArray body;
    body.append(char(2));
    body.append(char(kD0 >> 8));
    body.append(char(kD0 & 0xFF));
    return EncodeRequest(kStation, 0x03, body);
}

LineSettings Settings(const QString &port, int baud = 9600, int dataBits = 7, char parity = 'E',
                      int stopBits = 1)
{
    LineSettings s;
    s.port = port;
    s.baud = baud;
    s.dataBits = dataBits;
    s.parity = parity;
    s.stopBits = stopBits;
    return s;
}

// ---- the pieces ----

struct DcbRow
{
    const char *name; // the dvp poll setting
    int baud;
    int dataBits;
    char parity;
    int stopBits;
    BYTE wantParity;
    BYTE wantStopBits;
};

class DcbFromSettings : public testing::TestWithParam<DcbRow>
{
};

TEST_P(DcbFromSettings, CarriesTheFrameFormatAndNoFlowControl)
{
    const DcbRow &row = GetParam();
    DCB dcb;
    // What another program left: every flag on, XON equal to XOFF.
    std::memset(&dcb, 0xFF, sizeof dcb);
    dcb.XonChar = dcb.XoffChar = 0;
    FillDcb(Settings(QStringLiteral("COM5"), row.baud, row.dataBits, row.parity, row.stopBits),
            &dcb);
    EXPECT_EQ(dcb.DCBlength, sizeof(DCB));
    EXPECT_EQ(dcb.BaudRate, DWORD(row.baud));
    EXPECT_EQ(int(dcb.ByteSize), row.dataBits);
    EXPECT_EQ(int(dcb.Parity), int(row.wantParity));
    EXPECT_EQ(unsigned(dcb.fParity), row.wantParity != NOPARITY ? 1u : 0u);
    EXPECT_EQ(int(dcb.StopBits), int(row.wantStopBits));
    EXPECT_EQ(unsigned(dcb.fBinary), 1u);
    EXPECT_EQ(unsigned(dcb.fOutxCtsFlow), 0u);
    EXPECT_EQ(unsigned(dcb.fOutxDsrFlow), 0u);
    EXPECT_EQ(unsigned(dcb.fDsrSensitivity), 0u);
    EXPECT_EQ(unsigned(dcb.fOutX), 0u);
    EXPECT_EQ(unsigned(dcb.fInX), 0u);
    EXPECT_EQ(unsigned(dcb.fDtrControl), unsigned(DTR_CONTROL_ENABLE));
    EXPECT_EQ(unsigned(dcb.fRtsControl), unsigned(RTS_CONTROL_ENABLE));
    EXPECT_EQ(unsigned(dcb.fAbortOnError), 0u);
    EXPECT_EQ(unsigned(dcb.fNull), 0u);
    EXPECT_NE(int(dcb.XonChar), int(dcb.XoffChar));
}

INSTANTIATE_TEST_SUITE_P(
    PollSettings, DcbFromSettings,
    testing::Values(DcbRow { "9600_7E1", 9600, 7, 'E', 1, EVENPARITY, ONESTOPBIT },
                    DcbRow { "115200_8N1", 115200, 8, 'N', 1, NOPARITY, ONESTOPBIT },
                    DcbRow { "19200_7O2", 19200, 7, 'O', 2, ODDPARITY, TWOSTOPBITS },
                    DcbRow { "38400_8E2", 38400, 8, 'E', 2, EVENPARITY, TWOSTOPBITS },
                    DcbRow { "50_8N2", 50, 8, 'N', 2, NOPARITY, TWOSTOPBITS },
                    DcbRow { "4000000_7N1", 4000000, 7, 'N', 1, NOPARITY, ONESTOPBIT },
                    DcbRow { "12345_8O1", 12345, 8, 'O', 1, ODDPARITY, ONESTOPBIT }),
    [](const testing::TestParamInfo<DcbRow> &p) { return std::string(p.param.name); });

TEST(Win32PortPath, OpensEveryComNumberInTheDeviceNamespace)
{
    const struct
    {
        const char *typed;
        const char *path;
        const char *name;
    } rows[] = {
        { "COM5", "\\\\.\\COM5", "COM5" },
        { "com12", "\\\\.\\COM12", "COM12" },
        { "\\\\.\\COM12", "\\\\.\\COM12", "COM12" },
        { "COM256", "\\\\.\\COM256", "COM256" },
    };
    for (const auto &row : rows) {
        EXPECT_EQ(Win32PortPath(QLatin1String(row.typed)), QLatin1String(row.path)) << row.typed;
        EXPECT_EQ(Win32PortName(QLatin1String(row.typed)), QLatin1String(row.name)) << row.typed;
    }
}

TEST(OpenFailureText, SaysWhatTheUserMeets)
{
    const QStringList present { QStringLiteral("COM1"), QStringLiteral("COM5") };
    const struct
    {
        const char *port;
        DWORD error;
        QStringList present;
        const char *text;
    } rows[] = {
        { "COM7", ERROR_FILE_NOT_FOUND, present, "no such port: COM7; present: COM1, COM5" },
        { "\\\\.\\COM12", ERROR_PATH_NOT_FOUND, present,
          "no such port: COM12; present: COM1, COM5" },
        { "COM7", ERROR_FILE_NOT_FOUND, {}, "no such port: COM7; no COM port is present" },
        { "COM5", ERROR_SHARING_VIOLATION, present,
          "busy: COM5 is open in another program (often the HMI runtime or a terminal "
          "program)" },
        { "COM5", ERROR_ACCESS_DENIED, present,
          "access denied: COM5 is open in another program (often the HMI runtime or a "
          "terminal program), or closed to this user" },
    };
    for (const auto &row : rows)
        EXPECT_EQ(OpenFailureText(QLatin1String(row.port), row.error, row.present),
                  QLatin1String(row.text));
    // Anything else keeps the system's words and its code.
    const QString other = OpenFailureText(QStringLiteral("COM5"), ERROR_GEN_FAILURE, present);
    EXPECT_TRUE(other.startsWith(QLatin1String("COM5: cannot open: "))) << qPrintable(other);
    EXPECT_TRUE(other.endsWith(QLatin1String("(31)"))) << qPrintable(other);
}

// ---- the line against the simulator ----

QString LivePort()
{
    return qEnvironmentVariable("DVP_TEST_COM");
}

#define REQUIRE_LIVE_PORT()                                                                        \
    if (LivePort().isEmpty())                                                                      \
    GTEST_SKIP() << "DVP_TEST_COM names no COM port with a simulator (winline_live.sh)"

// Asks winline_live.sh, through files in DVP_SIM_CONTROL, to kill or start the simulator, and
// waits (at most 20 s) until it says it did.
bool AskSimulator(const char *what)
{
    const QDir control(qEnvironmentVariable("DVP_SIM_CONTROL"));
    const QString done = control.filePath(QLatin1String(what) + QLatin1String(".done"));
    QFile::remove(done);
    QFile request(control.filePath(QLatin1String(what)));
    if (!request.open(QIODevice::WriteOnly))
        return false;
    request.close();
    for (int i = 0; i < 200; ++i) {
        if (QFile::exists(done))
            return true;
        QThread::msleep(100);
    }
    return false;
}

struct ExchangeRow
{
    const char *name;
    int baud;
    int dataBits;
    char parity;
    int stopBits;
};

class LiveExchange : public testing::TestWithParam<ExchangeRow>
{
};

// Every open sets the frame format again, also the second one of a pseudo-terminal under wine
// that refuses parity set twice.
TEST_P(LiveExchange, ReadsD0TwiceOverTwoOpens)
{
    REQUIRE_LIVE_PORT();
    const ExchangeRow &row = GetParam();
    for (int open = 0; open < 2; ++open) {
        WinSerialLine line(Settings(LivePort(), row.baud, row.dataBits, row.parity, row.stopBits));
        ASSERT_TRUE(line.Open()) << qPrintable(line.ErrorString());
        const QByteArray want = ReadD0Answer();
        const LineExchange x = line.Exchange(ReadD0Request(kStation), want.size(), 2000);
        EXPECT_EQ(x.answer, want);
        EXPECT_FALSE(x.timedOut);
        EXPECT_FALSE(x.lost);
        EXPECT_EQ(x.staleDiscarded, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, LiveExchange,
                         testing::Values(ExchangeRow { "9600_7E1", 9600, 7, 'E', 1 },
                                         ExchangeRow { "115200_7E1", 115200, 7, 'E', 1 },
                                         ExchangeRow { "19200_8N2", 19200, 8, 'N', 2 }),
                         [](const testing::TestParamInfo<ExchangeRow> &p) {
                             return std::string(p.param.name);
                         });

// As on every line: a request that timed out with nothing is owed the next answer (the PLC
// may have been busy and answers in order), so the next request costs one repeat.
TEST(LiveLine, AnUnansweredRequestTimesOutAndIsOwedTheNextAnswer)
{
    REQUIRE_LIVE_PORT();
    WinSerialLine line(Settings(LivePort()));
    ASSERT_TRUE(line.Open()) << qPrintable(line.ErrorString());
    const QByteArray want = ReadD0Answer();
    const LineExchange silent = line.Exchange(ReadD0Request(kSilentStation), want.size(), 300);
    EXPECT_TRUE(silent.timedOut);
    EXPECT_TRUE(silent.answer.isEmpty());
    const LineExchange owed = line.Exchange(ReadD0Request(kStation), want.size(), 300);
    EXPECT_TRUE(owed.answer.isEmpty());
    EXPECT_EQ(owed.staleDiscarded, want.size());
    const LineExchange next = line.Exchange(ReadD0Request(kStation), want.size(), 300);
    EXPECT_EQ(next.answer, want);
    EXPECT_FALSE(next.timedOut);
}

TEST(LiveLine, AnAnswerNotWaitedForIsDiscardedBeforeTheNextRequest)
{
    REQUIRE_LIVE_PORT();
    WinSerialLine line(Settings(LivePort()));
    ASSERT_TRUE(line.Open()) << qPrintable(line.ErrorString());
    const QByteArray want = ReadD0Answer();
    // Sent without waiting: its answer arrives while nobody reads.
    const LineExchange unheard = line.Exchange(ReadD0Request(kStation), 0, 2000);
    ASSERT_TRUE(unheard.sent);
    QThread::msleep(300);
    const LineExchange x = line.Exchange(ReadD0Request(kStation), want.size(), 2000);
    EXPECT_EQ(x.staleDiscarded, want.size());
    EXPECT_EQ(x.lateAnswers, 1);
    EXPECT_EQ(x.answer, want);
}

class StopAfter : public QThread
{
public:
    StopAfter(LineStop *stop, int ms)
        : m_stop(stop)
        , m_ms(ms)
    {
    }
    void run() override
    {
        QThread::msleep(static_cast<unsigned long>(m_ms));
        *m_stop = true;
    }

private:
    LineStop *m_stop;
    int m_ms;
};

TEST(LiveLine, AStopEndsTheWaitForAnAnswerAtOnce)
{
    REQUIRE_LIVE_PORT();
    WinSerialLine line(Settings(LivePort()));
    LineStop stop;
    line.SetInterrupt(&stop);
    ASSERT_TRUE(line.Open()) << qPrintable(line.ErrorString());
    StopAfter stopper(&stop, 200);
    QElapsedTimer clock;
    clock.start();
    stopper.start();
    const LineExchange x = line.Exchange(ReadD0Request(kSilentStation), 17, 20000);
    const qint64 ms = clock.elapsed();
    stopper.wait();
    EXPECT_TRUE(x.answer.isEmpty());
    EXPECT_FALSE(x.lost);
    // Far from the 20 s the answer was given: the stop's event ended the wait.
    EXPECT_LT(ms, 5000);
}

TEST(LiveLine, AMissingComPortIsNamedWithThosePresent)
{
    REQUIRE_LIVE_PORT();
    WinSerialLine line(Settings(QStringLiteral("COM8")));
    EXPECT_FALSE(line.Open());
    const QString error = line.ErrorString();
    EXPECT_TRUE(error.startsWith(QLatin1String("no such port: COM8; present: ")))
        << qPrintable(error);
    EXPECT_TRUE(error.contains(LivePort())) << qPrintable(error);
}

// What dvp ports lists on Windows: the COM ports the registry's SERIALCOMM key names (wine's
// mount manager enters those of HKLM\Software\Wine\Ports there), in number order.
TEST(LiveLine, ThePortListHasTheMappedComPortsWithTheirDevices)
{
    REQUIRE_LIVE_PORT();
    QStringList names;
    for (const SerialPortEntry &port : ListSerialPorts()) {
        names << port.name;
        EXPECT_TRUE(port.device.startsWith(QLatin1String("\\Device\\"))) << qPrintable(port.device);
    }
    EXPECT_TRUE(names.contains(LivePort())) << qPrintable(names.join(QLatin1Char(' ')));
    QStringList sorted = names;
    std::sort(sorted.begin(), sorted.end(), PortNameLess);
    EXPECT_EQ(names, sorted);
}

TEST(LiveLine, TheSimulatorKilledLosesTheLineAndItsRestartBringsItBack)
{
    REQUIRE_LIVE_PORT();
    WinSerialLine line(Settings(LivePort()));
    ASSERT_TRUE(line.Open()) << qPrintable(line.ErrorString());
    const QByteArray want = ReadD0Answer();
    ASSERT_EQ(line.Exchange(ReadD0Request(kStation), want.size(), 2000).answer, want);

    ASSERT_TRUE(AskSimulator("kill"));
    LineExchange x;
    for (int i = 0; i < 10 && !x.lost; ++i)
        x = line.Exchange(ReadD0Request(kStation), want.size(), 500);
    ASSERT_TRUE(x.lost);
    EXPECT_TRUE(line.IsLost());
    EXPECT_TRUE(line.ErrorString().contains(QLatin1String("went away")))
        << qPrintable(line.ErrorString());

    ASSERT_TRUE(AskSimulator("start"));
    bool back = false;
    for (int i = 0; i < 20 && !back; ++i) {
        back = line.Reopen();
        if (!back)
            QThread::msleep(250);
    }
    ASSERT_TRUE(back) << qPrintable(line.ErrorString());
    EXPECT_FALSE(line.IsLost());
    EXPECT_EQ(line.Exchange(ReadD0Request(kStation), want.size(), 2000).answer, want);
}

class ExchangesOnThread : public QThread
{
public:
    explicit ExchangesOnThread(const QString &port)
        : m_port(port)
    {
    }
    void run() override
    {
        WinSerialLine line(Settings(m_port));
        if (!line.Open()) {
            error = line.ErrorString();
            return;
        }
        for (int i = 0; i < 2; ++i)
            answers << line.Exchange(ReadD0Request(kStation), ReadD0Answer().size(), 2000).answer;
    }
    QString error;
    QList<QByteArray> answers;

private:
    QString m_port;
};

// dvp sim --port COMn: the simulator's channel on one end of a pair of pseudo-terminals, the
// line on the other, both through the Win32 API, the channel driven by the event loop alone.
TEST(LiveChannel, TheSimulatorOnAComPortAnswersTheLine)
{
    const QStringList pair = qEnvironmentVariable("DVP_TEST_COM_PAIR").split(QLatin1Char(','));
    if (pair.size() != 2)
        GTEST_SKIP() << "DVP_TEST_COM_PAIR names no two linked COM ports (winline_live.sh)";
    static int argc = 1;
    static char name[] = "winline_tests";
    static char *argv[] = { name, nullptr };
    QCoreApplication app(argc, argv);

    PlcStations plc({ kStation });
    ASSERT_TRUE(plc.Memory(kStation)->SetWord(QStringLiteral("D"), 0, kD0));
    QString error;
    std::unique_ptr<SerialChannel> channel
        = SerialChannel::Open(pair.at(1), SerialSettings(), &error);
    ASSERT_TRUE(channel) << qPrintable(error);
    LineFramer framer;
    SerialChannel *served = channel.get();
    channel->onReceived = [&](const QByteArray &bytes) {
        for (const QByteArray &frame : framer.Push(bytes))
            served->Send(plc.Answer(frame));
    };
    QString lost;
    channel->onLost = [&lost](const QString &reason) { lost = reason; };

    ExchangesOnThread poller(pair.at(0));
    QEventLoop loop;
    QObject::connect(&poller, &QThread::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    poller.start();
    loop.exec();
    ASSERT_TRUE(poller.wait(5000));
    EXPECT_TRUE(poller.error.isEmpty()) << qPrintable(poller.error);
    EXPECT_EQ(poller.answers, (QList<QByteArray> { ReadD0Answer(), ReadD0Answer() }));
    EXPECT_TRUE(lost.isEmpty()) << qPrintable(lost);
}

} // namespace
