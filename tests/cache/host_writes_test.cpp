// Screens writing values: the cutting of a write into descriptors, seen as the frames they go out
// as, the write modes and the mirror, and the writes that are refused.

#include "cache/host_writes.h"
#include "driver/driver.h"
#include "protocol/request_builders.h"
#include "tests/test_values.h"

#include <array>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>

namespace {

QByteArray Count(int from, int n)
{
    QByteArray out;
    for (int i = 0; i < n; ++i)
        out.append(static_cast<char>(from + i));
    return out;
}

class HostWrites : public testing::Test
{
protected:
    void SetUp() override
    {
        info.blockSize = 16;
        info.stationNo = 1;
        info.writeMode = 2;
        info.hostParamA = 0x51;
        info.hostParamB = 0x52;
        driver->SetComInfo(&info);
    }

    int Write(const char *type, int address, const QByteArray &data, int count, int station = 1)
    {
        return driver->SetRegisterData(QLatin1String(type), address, station, data, count);
    }

    // The frames the queued descriptors go out as, without CR LF.
    std::vector<std::string> QueuedFrames()
    {
        std::vector<std::string> frames;
        for (const VarInfo &var : driver->WriteVarList) {
            QList<ComFrame> queue;
            DispatchWrite(var, queue, info);
            for (const ComFrame &f : queue)
                frames.push_back(f.frame.left(f.frame.size() - 2).toStdString());
        }
        return frames;
    }

    QByteArray Read(const char *type, int address, int count, int station = 1)
    {
        QByteArray bytes;
        driver->GetRegisterData(QLatin1String(type), address, station, bytes, count);
        return bytes;
    }

    ComInfo info;
    std::unique_ptr<Delta_DVP_Series> driver = std::make_unique<Delta_DVP_Series>();
};

struct WriteRow
{
    const char *type;
    int address;
    int station;
    QByteArray data;
    int count;
    int blockSize;
    bool multiStation;
    int result; // descriptors queued
    std::vector<std::string> frames;
};

void PrintTo(const WriteRow &row, std::ostream *os)
{
    *os << row.type << " " << row.address << " count " << row.count << " blockSize "
        << row.blockSize;
}

class WriteCutting : public HostWrites, public testing::WithParamInterface<WriteRow>
{
};

TEST_P(WriteCutting, QueuesOneDescriptorPerRequest)
{
    const WriteRow &row = GetParam();
    info.blockSize = row.blockSize;
    info.multiStation = row.multiStation ? 1 : 0;
    EXPECT_EQ(Write(row.type, row.address, row.data, row.count, row.station), row.result);
    EXPECT_EQ(driver->WriteVarList.size(), row.result);
    EXPECT_EQ(QueuedFrames(), row.frames);
}

std::string WriteRowName(const testing::TestParamInfo<WriteRow> &info)
{
    return std::to_string(info.index) + "_" + info.param.frames.front().substr(1);
}

INSTANTIATE_TEST_SUITE_P(
    WriteMode2, WriteCutting,
    testing::Values(
        // Bits one by one; a missing value byte is OFF, and so is every byte but 1.
        WriteRow { "Y",
                   0,
                   1,
                   Bytes({ 1, 0 }),
                   3,
                   16,
                   false,
                   3,
                   { ":01050500FF00F6", ":010505010000F4", ":010505020000F3" } },
        WriteRow { "M",
                   8,
                   1,
                   Bytes({ 2, 255 }),
                   2,
                   16,
                   false,
                   2,
                   { ":010508080000EA", ":010508090000E9" } },
        // Registers in runs of blockSize; bytes past the data are 0, bytes past 2 * count unused.
        WriteRow {
            "D",
            100,
            1,
            Count(1, 10),
            5,
            2,
            false,
            3,
            { ":01101064000204020104036B", ":011010660002040605080759", ":011010680001020A0961" } },
        WriteRow { "D",
                   0,
                   1,
                   Count(1, 5),
                   4,
                   2,
                   false,
                   2,
                   { ":0110100000020402010403CF", ":0110100200020400050000D2" } },
        WriteRow { "D", 100, 1, Count(1, 12), 1, 16, false, 1, { ":01101064000102020175" } },
        // blockSize 0 or negative: one register per request.
        WriteRow { "D",
                   0,
                   1,
                   Bytes({ 1, 0, 2, 0, 3, 0 }),
                   3,
                   0,
                   false,
                   3,
                   { ":011010000001020001DB", ":011010010001020002D9", ":011010020001020003D7" } },
        WriteRow { "D",
                   0,
                   1,
                   Bytes({ 1, 0, 2, 0, 3, 0 }),
                   3,
                   -3,
                   false,
                   3,
                   { ":011010000001020001DB", ":011010010001020002D9", ":011010020001020003D7" } },
        // One descriptor across D4096 still goes out as two requests.
        WriteRow { "D",
                   4094,
                   1,
                   Bytes({ 1, 0, 2, 0, 3, 0, 4, 0 }),
                   4,
                   16,
                   false,
                   1,
                   { ":01101FFE00020400010002C9", ":011090000002040003000452" } },
        // "32CV": one station sends a counter's little-endian value high half first; per
        // station the halves go as the host gives them.
        WriteRow { "32CV",
                   210,
                   1,
                   Bytes({ 0x45, 0x23, 0x01, 0x00 }),
                   2,
                   16,
                   false,
                   1,
                   { ":01100ED200020400012345A0" } },
        WriteRow { "32CV",
                   210,
                   7,
                   Bytes({ 0x45, 0x23, 0x01, 0x00 }),
                   2,
                   16,
                   true,
                   1,
                   { ":07100ED2000204234500019A" } },
        // An odd blockSize cuts at whole counters: a request can only start on one.
        WriteRow { "32CV",
                   210,
                   1,
                   Count(1, 12),
                   6,
                   3,
                   false,
                   3,
                   { ":01100ED200020404030201FF", ":01100ED300020408070605EE",
                     ":01100ED40002040C0B0A09DD" } },
        WriteRow { "32CV",
                   210,
                   1,
                   Count(1, 6),
                   3,
                   2,
                   false,
                   2,
                   { ":01100ED200020404030201FF", ":01100ED3000102060500" } },
        // A range leaving its area is cut at the area's end.
        WriteRow { "D", 9998, 1, Count(1, 10), 5, 16, false, 1, { ":0110A70E000204020104032A" } },
        WriteRow { "T",
                   254,
                   1,
                   Bytes({ 1, 1, 1, 1, 1 }),
                   5,
                   16,
                   false,
                   2,
                   { ":010506FEFF00F7", ":010506FFFF00F6" } },
        // The station argument counts only per station.
        WriteRow { "D", 5, 7, Bytes({ 2, 2 }), 1, 16, true, 1, { ":071010050001020202CD" } },
        WriteRow { "D", 5, 9, Bytes({ 2, 2 }), 1, 16, false, 1, { ":011010050001020202D3" } }),
    WriteRowName);

TEST_F(HostWrites, DescriptorsCarryTheHostWriteIdentity)
{
    info.stationNo = 3;
    Write("D", 10, Count(1, 4), 2);
    ASSERT_EQ(driver->WriteVarList.size(), 1);
    const VarInfo &var = driver->WriteVarList.first();
    EXPECT_EQ(var.ownerId, 0);
    EXPECT_EQ(var.itemId, -1);
    EXPECT_EQ(var.operation, 1);
    EXPECT_EQ(var.hostParamA, 0x51);
    EXPECT_EQ(var.hostParamB, 0x52);
    EXPECT_EQ(var.reservedA, 0);
    EXPECT_EQ(var.reservedB, 0);
    EXPECT_EQ(var.stateA, 0);
    EXPECT_EQ(var.stateB, 0);
    EXPECT_TRUE(var.hostText.isEmpty());
    EXPECT_EQ(var.station, 3);
    EXPECT_EQ(var.start, 10);
    EXPECT_EQ(var.count, 2);
    EXPECT_EQ(var.data, Count(1, 4));
}

// Nothing is queued and the mirror is left as it is.
TEST_F(HostWrites, RefusedWritesChangeNothing)
{
    struct Refused
    {
        const char *type;
        int address;
        int count;
    };
    for (const Refused &r : std::vector<Refused> { { "X", 0, 1 }, // inputs take no write
                                                   { "X", 8, 8 },
                                                   { "d", 0, 1 },
                                                   { "Z", 0, 1 },
                                                   { "D", -1, 1 },
                                                   { "D", 0, 0 },
                                                   { "M", 0, -2 },
                                                   { "D", 10000, 1 },
                                                   { "32CV", 199, 2 },
                                                   { "32CV", 256, 2 } }) {
        for (int multiStation : { 0, 1 }) {
            SCOPED_TRACE(std::string(r.type) + " " + std::to_string(r.address));
            info.multiStation = multiStation;
            driver->ComError = true; // the case that stores at once
            EXPECT_EQ(Write(r.type, r.address, QByteArray(16, 1), r.count), 0);
            EXPECT_TRUE(driver->WriteVarList.isEmpty());
        }
    }
    const RegisterCache untouched;
    EXPECT_EQ(memcmp(driver->mirror.fixed.XBits, untouched.XBits, sizeof untouched.XBits), 0);
    EXPECT_EQ(memcmp(driver->mirror.fixed.DWords, untouched.DWords, sizeof untouched.DWords), 0);
    EXPECT_EQ(driver->mirror.stations.size(), 0);
}

TEST_F(HostWrites, BeforeTheSettingsNothingIsWritten)
{
    Delta_DVP_Series fresh;
    EXPECT_EQ(fresh.SetRegisterData(QStringLiteral("D"), 0, 1, Bytes({ 1, 0 }), 1), 0);
    EXPECT_TRUE(fresh.WriteVarList.isEmpty());
    EXPECT_EQ(fresh.mirror.fixed.DWords[0], 0);
}

// Mode other than 2: the mirror alone, at once, in one piece whatever blockSize is.
TEST_F(HostWrites, MirrorOnlyModeStoresAtOnceAndQueuesNothing)
{
    for (int mode : { 0, 1, 3 }) {
        info.writeMode = mode;
        info.blockSize = 1;
        EXPECT_EQ(Write("D", 0, Bytes({ 1, 0, 2, 0, 3, mode }), 3), 1);
        EXPECT_EQ(Read("D", 0, 3), Bytes({ 1, 0, 2, 0, 3, mode }));
        EXPECT_EQ(Write("Z", 0, Bytes({ 1 }), 1), 1) << "any name, no store";
        EXPECT_EQ(Write("X", 3, Bytes({ 1 }), 1), 1) << "inputs may be simulated on screen";
        EXPECT_EQ(Read("X", 3, 1), Bytes({ 1 }));
        EXPECT_EQ(Write("D", -1, Bytes({ 1, 0 }), 1), 0);
    }
    EXPECT_TRUE(driver->WriteVarList.isEmpty());

    // Past the area's end nothing is stored, in either form.
    info.multiStation = 1;
    EXPECT_EQ(Write("M", 4094, QByteArray(1 << 20, 1), 1 << 20), 1);
    EXPECT_EQ(driver->mirror.stations.size(), 1);
    EXPECT_EQ(Read("M", 4094, 3), Bytes({ 1, 1, 0 }));
}

TEST_F(HostWrites, TheMirrorChangesWhenTheFrameIsBuiltUnlessTheLineFailed)
{
    // Line fine: only the dispatch stores the value, right before it is sent.
    EXPECT_EQ(Write("D", 100, Bytes({ 7, 0 }), 1), 1);
    EXPECT_EQ(Read("D", 100, 1), Bytes({ 0, 0 }));
    ASSERT_NE(driver->ComCommunication(), nullptr);
    EXPECT_EQ(Read("D", 100, 1), Bytes({ 7, 0 }));
    driver->FrameQueue.clear();
    driver->WriteVarList.clear();

    // After a give-up: every piece is stored at once as it is queued.
    driver->ComError = true;
    info.blockSize = 1;
    info.multiStation = 1;
    EXPECT_EQ(Write("D", 200, Bytes({ 1, 0, 2, 0 }), 2, 5), 2);
    EXPECT_EQ(Read("D", 200, 2, 5), Bytes({ 1, 0, 2, 0 }));
    EXPECT_EQ(Write("M", 10, Bytes({ 1 }), 1, 5), 3);
    EXPECT_EQ(driver->mirror.stations.Find(5, *FindRegisterType(QStringLiteral("M")), 8)->data,
              Bytes({ 0x04 }));
}

// A full list drops further pieces, but after a give-up the mirror still gets every piece.
TEST_F(HostWrites, AFullListDropsPiecesButNotTheMirrorUpdate)
{
    info.blockSize = 1;
    EXPECT_EQ(Write("D", 0, QByteArray(2 * 1000, 1), 1000), 1000);
    driver->ComError = true;
    EXPECT_EQ(Write("D", 1000, QByteArray(2 * 40, 2), 40), Delta_DVP_Series::kListLimit);
    EXPECT_EQ(driver->WriteVarList.size(), Delta_DVP_Series::kListLimit);
    EXPECT_EQ(driver->WriteVarList.last().start, 1023);
    EXPECT_EQ(Read("D", 1039, 1), Bytes({ 2, 2 }));
}

// The cut by itself: data offsets into the host's bytes and the pieces' sizes.
TEST(CutHostWrite, PiecesAndTheirBytes)
{
    const RegisterType &d = *FindRegisterType(QStringLiteral("D"));
    const RegisterType &cv32 = *FindRegisterType(QStringLiteral("32CV"));
    const auto pieces = [](const QVector<WritePiece> &cut) {
        std::vector<std::array<int, 3>> out;
        for (const WritePiece &p : cut)
            out.push_back({ p.start, p.count, p.dataOffset });
        return out;
    };
    using P = std::vector<std::array<int, 3>>;
    EXPECT_EQ(pieces(CutHostWrite(d, 100, 5, 2)),
              (P { { 100, 2, 0 }, { 102, 2, 4 }, { 104, 1, 8 } }));
    EXPECT_EQ(pieces(CutHostWrite(d, 0, 1 << 30, 4096)),
              (P { { 0, 4096, 0 }, { 4096, 4096, 8192 }, { 8192, 1808, 16384 } }));
    EXPECT_EQ(pieces(CutHostWrite(cv32, 254, 5, 1)), (P { { 254, 2, 0 }, { 255, 2, 4 } }));
    EXPECT_EQ(pieces(CutHostWrite(cv32, 250, 5, 4)), (P { { 250, 4, 0 }, { 252, 1, 8 } }));
    EXPECT_TRUE(CutHostWrite(d, 0, 0, 16).isEmpty());

    EXPECT_EQ(PieceBytes(Bytes({ 1, 2, 3 }), 2, 4), Bytes({ 3, 0, 0, 0 }));
    EXPECT_EQ(PieceBytes(Bytes({ 1, 2, 3 }), 8, 2), Bytes({ 0, 0 }));
}

} // namespace
