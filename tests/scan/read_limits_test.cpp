// The read-limit search against the simulated PLC in this process (the slave of dvp sim with
// its read limits): every limit found exactly, in a bounded number of reads, and nothing
// written; the search's sizes as a table; the one block size for a list of items; and the
// requests of a scan as the loaded driver plans them.

#include "host/driver/driver_api.h"
#include "host/items/items.h"
#include "host/scan/read_limits.h"
#include "protocol/modbus_pdu.h"
#include "sim/plc_stations.h"

#include <gtest/gtest.h>

#include <QStringList>

namespace {

// The search's reads, one PLC answering by its limits.
QList<int> SearchSizes(ReadKind kind, int limit)
{
    LimitSearch search(kind);
    QList<int> sizes;
    int size = 0;
    while (search.Next(&size) && sizes.size() < 100) {
        sizes << size;
        search.Report(size, size <= limit);
    }
    return sizes;
}

TEST(ReadLimits, TheSizesASearchReads)
{
    struct Case
    {
        ReadKind kind;
        int limit;
        QList<int> sizes;
        int found;
    };
    const Case cases[] = {
        { ReadKind::Registers, 125, { 100 }, 100 },
        { ReadKind::Registers, 100, { 100 }, 100 },
        { ReadKind::Registers, 64, { 100, 64, 82, 73, 68, 66, 65 }, 64 },
        { ReadKind::Registers, 99, { 100, 64, 82, 91, 95, 97, 98, 99 }, 99 },
        { ReadKind::Registers, 16, { 100, 64, 32, 16, 24, 20, 18, 17 }, 16 },
        { ReadKind::Registers, 1, { 100, 64, 32, 16, 8, 4, 2, 1 }, 1 },
        { ReadKind::Registers, 0, { 100, 64, 32, 16, 8, 4, 2, 1 }, 0 },
        { ReadKind::Bits, 2000, { 256 }, 256 },
        { ReadKind::Bits, 128, { 256, 128, 192, 160, 144, 136 }, 128 },
        { ReadKind::Bits, 130, { 256, 128, 192, 160, 144, 136 }, 128 },
        { ReadKind::Bits, 8, { 256, 128, 64, 32, 16, 8 }, 8 },
        { ReadKind::Bits, 7, { 256, 128, 64, 32, 16, 8 }, 0 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << (c.kind == ReadKind::Bits ? "bits " : "registers ") << c.limit);
        EXPECT_EQ(SearchSizes(c.kind, c.limit), c.sizes);
        LimitSearch search(c.kind);
        int size = 0;
        while (search.Next(&size))
            search.Report(size, size <= c.limit);
        EXPECT_EQ(search.Largest(), c.found);
    }
}

// Every limit a DVP may have, found exactly through the simulated PLC's answers, in a bounded
// number of reads of functions 03 and 01 only, and nothing written.
TEST(ReadLimits, FindsTheSimulatedPlcsLimits)
{
    struct Case
    {
        int registers;
        int bits;
        int foundRegisters;
        int foundBits;
    };
    const Case cases[] = {
        { 64, 128, 64, 128 }, { 0, 0, 100, 256 },   { 100, 256, 100, 256 }, { 32, 2000, 32, 256 },
        { 1, 8, 1, 8 },       { 99, 255, 99, 248 }, { 125, 17, 100, 16 },   { 50, 100, 50, 96 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "--max-read " << c.registers << " --max-bits " << c.bits);
        PlcStations plc({ 1 });
        plc.SetReadLimits({ c.registers, c.bits });
        QStringList functions;
        const ProbeExchange exchange = [&](const QByteArray &request, int, qint64 *us) {
            *us = 1000;
            functions << QString::fromLatin1(request.mid(3, 2));
            return plc.Answer(request);
        };
        const ReadLimitsFound found = FindReadLimits(exchange, 1);
        EXPECT_EQ(found.registers, c.foundRegisters);
        EXPECT_EQ(found.bits, c.foundBits);
        EXPECT_TRUE(found.problem.isEmpty()) << found.problem.toStdString();
        EXPECT_LE(found.probes.size(), 17);
        EXPECT_EQ(found.probes.size(), functions.size());
        for (const QString &f : functions)
            EXPECT_TRUE(f == "03" || f == "01") << f.toStdString();
        EXPECT_TRUE(plc.TakeAppliedWrites().isEmpty());
        // A refused read is exception 03, every other answer the data asked for.
        for (const LimitProbe &p : found.probes)
            EXPECT_EQ(p.exception, p.taken ? -1 : int(kExceptionIllegalDataValue));
    }
}

// A station that does not answer: every read tried twice, nothing found, and said so; one that
// refuses with another exception: the search stops there.
TEST(ReadLimits, SaysWhyNothingWasFound)
{
    int reads = 0;
    const ReadLimitsFound silent = FindReadLimits(
        [&reads](const QByteArray &, int, qint64 *) {
            ++reads;
            return QByteArray();
        },
        1);
    EXPECT_EQ(silent.registers, 0);
    EXPECT_EQ(reads, 2 * FirstSizes(ReadKind::Registers).size());
    EXPECT_EQ(silent.problem, "station 1 did not answer reads of registers at D0");

    PlcStations plc({ 1 });
    const ReadLimitsFound other = FindReadLimits(
        [&plc](const QByteArray &request, int, qint64 *) {
            Fault fault = Fault::Always(FaultMode::Exception);
            return plc.Answer(request, fault);
        },
        1);
    EXPECT_EQ(other.probes.size(), 1);
    EXPECT_TRUE(other.problem.contains("exception 04")) << other.problem.toStdString();
}

class DriverTest : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_api.Load(QStringLiteral(DVP_LIBRARY_PATH))); }

    QList<Item> Items(const QStringList &texts)
    {
        QList<Item> items;
        for (const QString &text : texts) {
            Item item;
            QString error;
            EXPECT_TRUE(ParseItem(m_api, text, ItemOptions(), &item, &error))
                << error.toStdString();
            items << item;
        }
        return items;
    }

    DriverApi m_api;
};

// The one block size keeps every request of the list within both limits, by the types it has.
TEST_F(DriverTest, OneBlockSizeForTheList)
{
    ReadLimitsFound limits;
    limits.registers = 64;
    limits.bits = 128;
    struct Case
    {
        QStringList items;
        int blockSize;
    };
    const Case cases[] = {
        { { "D0:1000" }, 64 },
        { { "M0:64" }, 16 },
        { { "D0:10", "M8:8" }, 16 },
        { { "M3:200" }, 15 },
        { { "32CV200:10" }, 32 },
        { { "TV0:5", "X0:8" }, 16 },
        { {}, 7 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.items.join(' ').toStdString());
        EXPECT_EQ(BlockSizeFor(limits, Items(c.items), 7), c.blockSize);
    }
    EXPECT_EQ(BlockSizeFor(ReadLimitsFound(), Items({ "D0" }), 7), 7);
}

// A scan's requests as the driver plans them: 17 characters each, the answers by their data.
TEST_F(DriverTest, PlansTheRequestsOfAScan)
{
    struct Case
    {
        QStringList items;
        int blockSize;
        int requests;
        int charsReceived;
    };
    const Case cases[] = {
        { { "D0:1000" }, 16, 63, 62 * (11 + 64) + 11 + 32 },
        { { "D0:1000" }, 100, 10, 10 * (11 + 400) },
        { { "D4090:12" }, 16, 2, 11 + 24 + 11 + 24 }, // split at D4096
        { { "M0:64", "D0:2" }, 16, 2, 11 + 16 + 11 + 8 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.items.join(' ').toStdString());
        const QList<PlannedRead> reads = PlanScan(m_api, Items(c.items), c.blockSize, false);
        EXPECT_EQ(reads.size(), c.requests);
        int received = 0;
        for (const PlannedRead &r : reads) {
            EXPECT_EQ(r.charsSent, 17);
            received += r.charsReceived;
        }
        EXPECT_EQ(received, c.charsReceived);
    }
}

// The line's timing fitted to the probes: a fixed part and a part per character.
TEST(ReadLimits, FitsTheLineTiming)
{
    QList<LimitProbe> probes;
    for (int chars : { 28, 100, 200, 428 }) {
        LimitProbe p;
        p.answered = true;
        p.charsSent = 17;
        p.charsReceived = chars - 17;
        p.us = 5000 + 1042 * chars; // 5 ms turnaround, 9600 baud
        probes << p;
    }
    const LineTiming t = FitLineTiming(probes, 9600, 10);
    EXPECT_NEAR(t.fixedUs, 5000, 1);
    EXPECT_NEAR(t.perCharUs, 1042, 0.01);
    EXPECT_NEAR(t.ScanUs({ { 17, 11 }, { 17, 11 } }), 2 * (5000 + 1042 * 28), 1);
    // One size alone: the wire's character time, the rest as the fixed part.
    const LineTiming one = FitLineTiming(probes.mid(0, 1), 9600, 10);
    EXPECT_NEAR(one.perCharUs, 1e6 * 10 / 9600, 0.01);
    EXPECT_NEAR(one.fixedUs, 5000 + (1042 - 1e6 * 10 / 9600) * 28, 1);
}

} // namespace
