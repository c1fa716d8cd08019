// The probes of dvp scan as tables: what each setting applies to the port and how long a probe
// waits, and in which order the probes come for PLCs at given settings and stations.

#include "host/scan/scan_plan.h"

#include <gtest/gtest.h>

#include <QStringList>

namespace {

// The port settings a format text applies and the wait of an ASCII and an RTU probe at the
// rate, by input. The wait is the wire time of 32 characters (17 + 15) in ASCII, 15 bytes in
// RTU, rounded up, plus the turnaround of 100 ms.
TEST(ScanPlan, TheSettingsEachProbeApplies)
{
    struct Case
    {
        const char *setting;
        int dataBits;
        char parity;
        int stopBits;
        int bitsPerCharacter;
        int asciiMs;
        int rtuMs;
    };
    const Case cases[] = {
        { "9600-7E1", 7, 'E', 1, 10, 134, 116 },   { "9600-8E1", 8, 'E', 1, 11, 137, 118 },
        { "9600-8N1", 8, 'N', 1, 10, 134, 116 },   { "19200-7O1", 7, 'O', 1, 10, 117, 108 },
        { "38400-8O1", 8, 'O', 1, 11, 110, 105 },  { "57600-7N2", 7, 'N', 2, 10, 106, 103 },
        { "115200-8N2", 8, 'N', 2, 11, 104, 102 }, { "9600-8e1", 8, 'E', 1, 11, 137, 118 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting);
        const QStringList parts = QString::fromLatin1(c.setting).split('-');
        const std::optional<SerialFormat> f = ParseFormat(parts.at(1));
        ASSERT_TRUE(f);
        EXPECT_EQ(f->dataBits, c.dataBits);
        EXPECT_EQ(f->parity, c.parity);
        EXPECT_EQ(f->stopBits, c.stopBits);
        EXPECT_EQ(f->BitsPerCharacter(), c.bitsPerCharacter);
        const ProbeSetting setting { parts.at(0).toInt(), f };
        EXPECT_EQ(ProbeTimeoutMs(setting, false, 100), c.asciiMs);
        EXPECT_EQ(ProbeTimeoutMs(setting, true, 100), c.rtuMs);
    }
    for (const char *bad : { "9E1", "7X1", "7E3", "", "7E", "8N1x" }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ParseFormat(QString::fromLatin1(bad)));
    }
}

TEST(ScanPlan, ListsAsTyped)
{
    QList<int> stations;
    QString error;
    ASSERT_TRUE(ParseStations("1-3,7,2,10-11", &stations, &error));
    EXPECT_EQ(stations, (QList<int> { 1, 2, 3, 7, 10, 11 }));
    ASSERT_TRUE(ParseStations("1-247", &stations, &error));
    EXPECT_EQ(stations.size(), 247);
    for (const char *bad : { "0", "248", "5-3", "a", "", "1-", "-4" }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ParseStations(QString::fromLatin1(bad), &stations, &error));
        EXPECT_FALSE(error.isEmpty());
    }
    QList<int> bauds;
    ASSERT_TRUE(ParseBauds("19200, 9600", &bauds, &error));
    EXPECT_EQ(bauds, (QList<int> { 19200, 9600 }));
    EXPECT_FALSE(ParseBauds("fast", &bauds, &error));
    QList<SerialFormat> formats;
    ASSERT_TRUE(ParseFormats("7E1,8N1", &formats, &error));
    EXPECT_EQ(formats.size(), 2);
    EXPECT_FALSE(ParseFormats("7E1,9N1", &formats, &error));
}

// A bus as the plan sees it: the PLC answers a probe at its setting and station (in its mode).
struct Bus
{
    QString setting; // "19200-8E1", or "19200" on a pseudo-terminal; empty: nobody answers
    int station = 1;
    bool rtu = false;
};

QStringList RunPlan(ScanPlan &plan, const Bus &bus)
{
    QStringList probes;
    Probe probe;
    while (plan.Next(&probe) && probes.size() < 10000) {
        probes << QStringLiteral("%1%2/%3")
                      .arg(probe.rtu ? "rtu " : "")
                      .arg(probe.station)
                      .arg(probe.setting.Text());
        plan.Report(probe,
                    probe.setting.Text() == bus.setting && probe.station == bus.station
                        && probe.rtu == bus.rtu);
    }
    return probes;
}

// The order of the probes, each row named by where the PLC is.
TEST(ScanPlan, FastestUsefulOrder)
{
    const QList<int> bauds { 9600, 19200 };
    QList<SerialFormat> formats;
    QString error;
    ASSERT_TRUE(ParseFormats("7E1,8E1", &formats, &error));
    const QList<int> stations { 1, 2, 3 };
    struct Case
    {
        const char *name;
        bool pty;
        Bus bus;
        QStringList probes;
    };
    const Case cases[] = {
        { "station 1 at 9600-7E1: found first, the others only there",
          false,
          { "9600-7E1", 1, false },
          { "1/9600-7E1", "2/9600-7E1", "3/9600-7E1" } },
        { "station 1 at 19200-8E1: station 1 everywhere, then the others only there",
          false,
          { "19200-8E1", 1, false },
          { "1/9600-7E1", "1/9600-8E1", "1/19200-7E1", "1/19200-8E1", "2/19200-8E1",
            "3/19200-8E1" } },
        { "station 2 at 19200-7E1: station 2 until found, station 3 there alone",
          false,
          { "19200-7E1", 2, false },
          { "1/9600-7E1", "1/9600-8E1", "1/19200-7E1", "1/19200-8E1", "2/9600-7E1", "2/9600-8E1",
            "2/19200-7E1", "3/19200-7E1" } },
        { "pty, station 3 at 19200: one setting per rate",
          true,
          { "19200", 3, false },
          { "1/9600", "1/19200", "2/9600", "2/19200", "3/9600", "3/19200" } },
        { "RTU station 1 at 19200-8E1: RTU only at 8 data bits, after every ASCII probe",
          false,
          { "19200-8E1", 1, true },
          { "1/9600-7E1", "1/9600-8E1", "1/19200-7E1", "1/19200-8E1", "2/9600-7E1", "2/9600-8E1",
            "2/19200-7E1", "2/19200-8E1", "3/9600-7E1", "3/9600-8E1", "3/19200-7E1", "3/19200-8E1",
            "rtu 1/9600-8E1", "rtu 1/19200-8E1" } },
        { "nobody: every ASCII probe, then every RTU probe",
          true,
          { "", 0, false },
          { "1/9600", "1/19200", "2/9600", "2/19200", "3/9600", "3/19200", "rtu 1/9600",
            "rtu 1/19200", "rtu 2/9600", "rtu 2/19200", "rtu 3/9600", "rtu 3/19200" } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScanPlan plan(bauds, c.pty ? QList<SerialFormat>() : formats, stations, 100);
        const int most = plan.MostLeft();
        const QStringList probes = RunPlan(plan, c.bus);
        EXPECT_EQ(probes, c.probes);
        EXPECT_LE(probes.size(), most);
        EXPECT_EQ(plan.MostLeft(), 0);
    }
}

} // namespace
