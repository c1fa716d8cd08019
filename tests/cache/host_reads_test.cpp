// Screens reading the mirror: the host byte layout of every register type in both mirror forms,
// what happens to the host's array, and the limits of the areas.

#include "driver/driver.h"
#include "protocol/request_builders.h"
#include "tests/test_values.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>

namespace {

class HostReads : public testing::Test
{
protected:
    void SetUp() override
    {
        info.blockSize = 16;
        info.stationNo = 1;
        driver->SetComInfo(&info);
    }

    // Stores `reply` (without CR LF) as the answer to a read of `count` units of `type` from
    // `start` at station 1, in the form `multiStation` selects.
    void Receive(const char *type, int start, int count, const char *reply)
    {
        VarInfo var;
        var.regType = QLatin1String(type);
        var.start = start;
        var.count = count;
        var.station = 1;
        QList<ComFrame> queue;
        ComInfo scratch;
        DispatchRead(var, queue, scratch);
        ASSERT_EQ(queue.size(), 1);
        std::lock_guard<DriverMutex> lock(driver->mirror.CacheMutex);
        driver->mirror.DecodeReadReply(queue.first(), QByteArray(reply) + "\r\n",
                                       info.multiStation != 0);
    }

    QByteArray Read(const char *type, int address, int count, QByteArray bytes = {},
                    int station = 1)
    {
        EXPECT_EQ(driver->GetRegisterData(QLatin1String(type), address, station, bytes, count), 1);
        return bytes;
    }

    ComInfo info;
    std::unique_ptr<Delta_DVP_Series> driver = std::make_unique<Delta_DVP_Series>();
};

// One answer decoded into the mirror, then one host read.
struct ReadRow
{
    const char *reply;
    const char *polledType;
    int polledStart;
    int polledCount;
    bool multiStation;
    const char *type;
    int address;
    int count;
    std::vector<int> before; // the host's array before the call
    std::vector<int> after;
};

void PrintTo(const ReadRow &row, std::ostream *os)
{
    *os << row.reply << " then " << row.type << " " << row.address << " count " << row.count;
}

class HostReadLayout : public HostReads, public testing::WithParamInterface<ReadRow>
{
};

TEST_P(HostReadLayout, CopiesTheMirrorInTheHostLayout)
{
    const ReadRow &row = GetParam();
    info.multiStation = row.multiStation ? 1 : 0;
    Receive(row.polledType, row.polledStart, row.polledCount, row.reply);
    EXPECT_EQ(Read(row.type, row.address, row.count, Bytes(row.before)), Bytes(row.after));
}

std::string ReadRowName(const testing::TestParamInfo<ReadRow> &info)
{
    return std::to_string(info.index) + "_" + (info.param.reply + 1) + "_"
        + (info.param.multiStation ? "stations" : "fixed");
}

INSTANTIATE_TEST_SUITE_P(
    BothForms, HostReadLayout,
    testing::Values(
        // One byte per bit, 1 for set: Y0 and Y2 of the group 0x05.
        ReadRow { ":01010105F8", "Y", 0, 1, false, "Y", 0, 3, {}, { 1, 0, 1 } },
        ReadRow { ":01010105F8", "Y", 0, 1, true, "Y", 0, 3, {}, { 1, 0, 1 } },
        ReadRow { ":01010105F8", "Y", 0, 1, true, "Y", 2, 7, {}, { 1, 0, 0, 0, 0, 0, 0 } },
        // Two bytes per register, low byte first.
        ReadRow { ":0103021234B4", "D", 100, 1, false, "D", 100, 1, {}, { 0x34, 0x12 } },
        ReadRow { ":0103021234B4", "D", 100, 1, true, "D", 100, 1, {}, { 0x34, 0x12 } },
        ReadRow { ":010306000A000B000CD5", "TV", 7, 3, false, "TV", 8, 2, {}, { 11, 0, 12, 0 } },
        ReadRow { ":010306000A000B000CD5", "CV", 7, 3, true, "CV", 6, 2, {}, { 0, 0, 10, 0 } },
        // "32CV" in the fixed areas: whole counters, low half first; a lone half is the low
        // half, and an odd last half is left out.
        ReadRow { ":01030400010002F5", "32CV", 210, 1, false, "32CV", 210, 2, {}, { 2, 0, 1, 0 } },
        ReadRow { ":01030400010002F5", "32CV", 210, 1, false, "32CV", 210, 1, {}, { 2, 0 } },
        ReadRow { ":01030400010002F5", "32CV", 210, 1, false, "32CV", 210, 3, {}, { 2, 0, 1, 0 } },
        // In the station cache every half by itself, as the PLC sent it: high half first.
        ReadRow { ":01030400010002F5", "32CV", 210, 1, true, "32CV", 210, 2, {}, { 1, 0, 2, 0 } },
        ReadRow {
            ":01030400010002F5", "32CV", 210, 1, true, "32CV", 210, 3, {}, { 1, 0, 2, 0, 0, 0 } },
        // The host's array keeps its size and the bytes after the range; an empty one grows.
        ReadRow { ":0103021234B4",
                  "D",
                  100,
                  1,
                  false,
                  "D",
                  100,
                  2,
                  { 9, 9, 9, 9, 9, 9, 9 },
                  { 0x34, 0x12, 0, 0, 9, 9, 9 } },
        ReadRow { ":0103021234B4", "D", 100, 1, true, "D", 99, 3, {}, { 0, 0, 0x34, 0x12, 0, 0 } },
        // Nothing to read: the array is left as it is.
        ReadRow { ":0103021234B4", "D", 100, 1, false, "Z", 100, 1, { 7 }, { 7 } },
        ReadRow { ":0103021234B4", "D", 100, 1, true, "d", 100, 1, { 7 }, { 7 } },
        ReadRow { ":0103021234B4", "D", 100, 1, false, "D", 100, 0, { 7 }, { 7 } },
        ReadRow { ":0103021234B4", "D", 100, 1, true, "D", 100, -4, { 7 }, { 7 } },
        // Beyond the end of an area everything reads as 0.
        ReadRow { ":0103040001000200F5",
                  "D",
                  9998,
                  2,
                  false,
                  "D",
                  9998,
                  4,
                  {},
                  { 1, 0, 2, 0, 0, 0, 0, 0 } },
        ReadRow { ":0103040001000200F5",
                  "D",
                  9998,
                  2,
                  true,
                  "D",
                  9999,
                  2,
                  { 5, 5, 5, 5 },
                  { 2, 0, 0, 0 } },
        ReadRow { ":010102FF00FD", "S", 1016, 2, false, "S", 1022, 4, {}, { 1, 1, 0, 0 } },
        ReadRow { ":010102FF00FD", "S", 1016, 2, true, "S", 1022, 4, {}, { 1, 1, 0, 0 } },
        ReadRow { ":01030400010002F5",
                  "32CV",
                  255,
                  1,
                  false,
                  "32CV",
                  255,
                  4,
                  {},
                  { 2, 0, 1, 0, 0, 0, 0, 0 } },
        ReadRow { ":01030400010002F5",
                  "32CV",
                  200,
                  1,
                  false,
                  "32CV",
                  199,
                  4,
                  {},
                  { 0, 0, 0, 0, 2, 0, 1, 0 } }),
    ReadRowName);

TEST_F(HostReads, NegativeAddressReadsNothing)
{
    for (int multiStation : { 0, 1 }) {
        info.multiStation = multiStation;
        QByteArray bytes = Bytes({ 3, 4 });
        EXPECT_EQ(driver->GetRegisterData(QStringLiteral("D"), -1, 1, bytes, 1), 0);
        EXPECT_EQ(bytes, Bytes({ 3, 4 }));
    }
    EXPECT_EQ(driver->mirror.stations.size(), 0);
}

TEST_F(HostReads, BeforeTheSettingsNothingIsRead)
{
    Delta_DVP_Series fresh;
    QByteArray bytes;
    EXPECT_EQ(fresh.GetRegisterData(QStringLiteral("D"), 0, 1, bytes, 4), 0);
    EXPECT_TRUE(bytes.isEmpty());
}

TEST_F(HostReads, StationCacheCreatesTheEntriesItLooksUp)
{
    info.multiStation = 1;
    EXPECT_EQ(Read("M", 5, 2, {}, 4), Bytes({ 0, 0 }));
    ASSERT_EQ(driver->mirror.stations.size(), 1);
    const StationCacheEntry &group = driver->mirror.stations.at(0);
    EXPECT_EQ(group.station, 4);
    EXPECT_EQ(group.regType, QStringLiteral("M"));
    EXPECT_EQ(group.address, 0);
    EXPECT_EQ(group.data, QByteArray(4, '\0'));

    // A later answer fills the entry that the screen's read created.
    Receive("M", 0, 1, ":01010105F8");
    EXPECT_EQ(Read("M", 0, 3, {}, 1), Bytes({ 1, 0, 1 }));
    EXPECT_EQ(Read("M", 0, 3, {}, 4), Bytes({ 0, 0, 0 })) << "another station's entry";
    EXPECT_EQ(driver->mirror.stations.size(), 2);

    // Unknown names create nothing; the fixed areas ignore the station.
    Read("Z", 0, 8);
    EXPECT_EQ(driver->mirror.stations.size(), 2);
    info.multiStation = 0;
    Receive("D", 100, 1, ":0103021234B4");
    EXPECT_EQ(Read("D", 100, 1, {}, 9), Bytes({ 0x34, 0x12 }));
}

// No count, however large, grows the host's array or the station cache beyond one area.
TEST_F(HostReads, ACountPastTheAreaIsBoundedByTheArea)
{
    const int huge = 1 << 30;
    EXPECT_EQ(Read("D", 0, huge).size(), 2 * 10000);
    EXPECT_EQ(Read("M", 4000, huge).size(), 4096);
    EXPECT_EQ(Read("32CV", 200, huge).size(), 2 * 112);
    EXPECT_EQ(Read("D", 10000, 3).size(), 6) << "outside, but within an area's size";
    EXPECT_EQ(Read("CV", 200, 3), Bytes({ 0, 0, 0, 0, 0, 0 }));

    info.multiStation = 1;
    EXPECT_EQ(Read("D", 0, huge).size(), 2 * 10000);
    EXPECT_EQ(driver->mirror.stations.size(), 10000);
    EXPECT_EQ(Read("S", 1000, huge).size(), 1024);
    EXPECT_EQ(driver->mirror.stations.size(), 10000 + 3) << "S1000 to S1023: three groups";
    Read("T", 256, 8);
    Read("32CV", 100, 200); // all before C200
    Read("32CV", 250, huge); // C250 to C255
    Read("TV", 256, huge);
    EXPECT_EQ(driver->mirror.stations.size(), 10000 + 3 + 12);
}

// Counter c lives at the word pair 2(c - 200) (fixed areas) or at the keys 2c and 2c + 1
// (station cache), so neighbouring counters never overlap and every counter comes back as the
// four bytes the host wrote, alone or in a block.
TEST_F(HostReads, CountersComeBackAsWrittenAloneAndInABlock)
{
    const QByteArray c210 = Bytes({ 0x45, 0x23, 0x01, 0x00 });
    const QByteArray c211 = Bytes({ 0xEF, 0xCD, 0xAB, 0x89 });
    const QByteArray c212 = Bytes({ 0x01, 0x02, 0x03, 0x04 });
    for (int multiStation : { 0, 1 }) {
        SCOPED_TRACE(multiStation);
        info.multiStation = multiStation;
        info.writeMode = 0;
        // Out of order, so that a later counter cannot overwrite an earlier one unnoticed.
        EXPECT_EQ(driver->SetRegisterData(QStringLiteral("32CV"), 212, 1, c212, 2), 1);
        EXPECT_EQ(driver->SetRegisterData(QStringLiteral("32CV"), 210, 1, c210, 2), 1);
        EXPECT_EQ(driver->SetRegisterData(QStringLiteral("32CV"), 211, 1, c211, 2), 1);
        EXPECT_EQ(Read("32CV", 211, 2), c211);
        EXPECT_EQ(Read("32CV", 210, 6), c210 + c211 + c212);
        EXPECT_EQ(Read("32CV", 211, 4), c211 + c212);
    }
    // And a counter the PLC reported reads the same in both forms when it is read as
    // one value: the fixed areas turn it low half first, as the host writes it.
    info.multiStation = 0;
    Receive("32CV", 210, 3, ":01030C000100020003000400050006DB");
    EXPECT_EQ(Read("32CV", 211, 2), Bytes({ 4, 0, 3, 0 }));
    EXPECT_EQ(Read("32CV", 210, 6), Bytes({ 2, 0, 1, 0, 4, 0, 3, 0, 6, 0, 5, 0 }));
}

} // namespace
