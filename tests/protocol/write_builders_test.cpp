#include "protocol/request_builders.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

QByteArray Bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(static_cast<char>(v));
    return out;
}

struct ExpectedWrite
{
    const char *frame; // without CR LF
    int start;
    int count;
};

struct WriteRow
{
    const char *type;
    int start;
    int count;
    int station;
    QByteArray data;
    int multiStation;
    std::vector<ExpectedWrite> frames;
};

class DispatchWriteTest : public testing::TestWithParam<WriteRow>
{
};

TEST_P(DispatchWriteTest, BuildsTheRequestsOfTheDescriptor)
{
    const WriteRow &row = GetParam();
    VarInfo var;
    var.operation = 1;
    var.regType = QLatin1String(row.type);
    var.start = row.start;
    var.count = row.count;
    var.station = row.station;
    var.data = row.data;
    ComInfo info;
    info.multiStation = row.multiStation;
    QList<ComFrame> queue;

    EXPECT_TRUE(DispatchWrite(var, queue, info));

    ASSERT_EQ(queue.size(), static_cast<int>(row.frames.size()));
    EXPECT_EQ(info.frameCount, queue.size());
    EXPECT_EQ(info.framesDone, 0);
    for (int i = 0; i < queue.size(); ++i) {
        const ComFrame &f = queue.at(i);
        const ExpectedWrite &e = row.frames.at(static_cast<size_t>(i));
        EXPECT_EQ(f.frame, QByteArray(e.frame) + "\r\n");
        EXPECT_EQ(f.frameLength, f.frame.size());
        EXPECT_EQ(f.replyLength, row.station == 0 ? 0 : 17);
        EXPECT_EQ(f.dataOffset, 0);
        EXPECT_EQ(f.dataChars, 0);
        EXPECT_EQ(f.var.start, e.start);
        EXPECT_EQ(f.var.count, e.count);
        EXPECT_EQ(f.var.data, row.data); // every frame keeps the whole descriptor's values
    }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, DispatchWriteTest,
    testing::Values(
        WriteRow { "Y", 0, 1, 1, Bytes({ 1 }), 0, { { ":01050500FF00F6", 0, 1 } } },
        // Only exactly 1 is ON.
        WriteRow { "Y", 0, 1, 1, Bytes({ 0 }), 0, { { ":010505000000F5", 0, 1 } } },
        WriteRow { "Y", 0, 1, 1, Bytes({ 2 }), 0, { { ":010505000000F5", 0, 1 } } },
        WriteRow { "Y", 0, 1, 1, Bytes({ 255 }), 0, { { ":010505000000F5", 0, 1 } } },
        WriteRow { "Y", 0, 1, 1, QByteArray(), 0, { { ":010505000000F5", 0, 1 } } },
        WriteRow { "Y", 1, 1, 1, Bytes({ 0 }), 0, { { ":010505010000F4", 1, 1 } } },
        WriteRow { "Y", 2, 1, 1, Bytes({ 1 }), 0, { { ":01050502FF00F4", 2, 1 } } },
        WriteRow { "M", 1000, 1, 1, Bytes({ 0 }), 0, { { ":01050BE8000007", 1000, 1 } } },
        WriteRow { "M", 2000, 1, 2, Bytes({ 1 }), 0, { { ":0205B1D0FF0079", 2000, 1 } } },
        // A coil descriptor of three elements sends its first one only.
        WriteRow { "Y", 0, 3, 1, Bytes({ 1, 1, 1 }), 0, { { ":01050500FF00F6", 0, 3 } } },
        WriteRow { "D", 0, 1, 1, Bytes({ 0x34, 0x12 }), 0, { { ":01101000000102123496", 0, 1 } } },
        WriteRow { "D",
                   100,
                   3,
                   1,
                   Bytes({ 1, 0, 2, 0, 3, 0 }),
                   0,
                   { { ":011010640003060001000200036C", 100, 3 } } },
        WriteRow {
            "D", 100, 2, 1, Bytes({ 1, 0, 2, 0 }), 0, { { ":011010640002040001000272", 100, 2 } } },
        WriteRow { "D", 102, 1, 1, Bytes({ 3, 0 }), 0, { { ":01101066000102000373", 102, 1 } } },
        // Missing value bytes go out as 0.
        WriteRow { "D", 102, 1, 1, Bytes({ 3 }), 0, { { ":01101066000102000373", 102, 1 } } },
        WriteRow { "D",
                   4094,
                   4,
                   1,
                   Bytes({ 0x11, 0, 0x22, 0, 0x33, 0, 0x44, 0 }),
                   0,
                   { { ":01101FFE0002040011002299", 4094, 2 },
                     { ":0110900000020400330044E2", 4096, 2 } } },
        WriteRow { "D", 4095, 1, 1, Bytes({ 1, 0 }), 0, { { ":01101FFF0001020001CD", 4095, 1 } } },
        WriteRow { "D", 4096, 1, 1, Bytes({ 1, 0 }), 0, { { ":0110900000010200015B", 4096, 1 } } },
        WriteRow { "D", 0, 1, 0, Bytes({ 0x34, 0x12 }), 0, { { ":00101000000102123497", 0, 1 } } },
        // One PLC: the host's four bytes are one little-endian counter value, sent high half
        // first as the PLC reads it back.
        WriteRow { "32CV",
                   200,
                   2,
                   1,
                   Bytes({ 0x45, 0x23, 0x01, 0x00 }),
                   0,
                   { { ":01100EC800020400012345AA", 200, 2 } } },
        // Several stations: the halves are kept in the order the reply gave them.
        WriteRow { "32CV",
                   200,
                   2,
                   1,
                   Bytes({ 0x45, 0x23, 0x01, 0x00 }),
                   1,
                   { { ":01100EC800020423450001AA", 200, 2 } } },
        // An odd trailing half goes as it is.
        WriteRow { "32CV",
                   200,
                   3,
                   1,
                   Bytes({ 0x45, 0x23, 0x01, 0x00, 0x89, 0x67 }),
                   0,
                   { { ":01100EC8000306000123456789B7", 200, 3 } } },
        WriteRow { "TV", 5, 1, 1, Bytes({ 0x10, 0x00 }), 0, { { ":011006050001020010D1", 5, 1 } } },
        WriteRow {
            "CV", 199, 1, 1, Bytes({ 0x10, 0x00 }), 0, { { ":01100EC7000102001007", 199, 1 } } }),
    [](const testing::TestParamInfo<WriteRow> &p) {
        return std::to_string(p.index) + "_" + std::string(p.param.frames.front().frame + 1);
    });

TEST(DispatchWrite, InputsAndUnknownNamesHaveNoRequest)
{
    for (const char *name : { "X", "Z", "d" }) {
        VarInfo var;
        var.operation = 1;
        var.regType = QLatin1String(name);
        var.count = 1;
        var.station = 1;
        var.data = Bytes({ 1 });
        ComInfo info;
        info.frameCount = 5;
        QList<ComFrame> queue;
        EXPECT_FALSE(DispatchWrite(var, queue, info)) << name;
        EXPECT_TRUE(queue.isEmpty()) << name;
        EXPECT_EQ(info.frameCount, 5) << name;
    }
}

// A register count the 16-bit quantity field cannot carry has no request; a coil write sends
// one element whatever its count.
TEST(DispatchWrite, UnencodableRegisterCountsHaveNoRequest)
{
    const std::pair<const char *, int> rows[] = { { "D", 0x10000 },
                                                  { "D", 0x40000000 },
                                                  { "D", -1 },
                                                  { "TV", INT_MIN },
                                                  { "32CV", 0x7FFFFFFF } };
    for (const auto &[name, count] : rows) {
        SCOPED_TRACE(std::string(name) + " " + std::to_string(count));
        VarInfo var;
        var.operation = 1;
        var.regType = QLatin1String(name);
        var.start = 4000;
        var.count = count;
        var.station = 1;
        ComInfo info;
        info.frameCount = 5;
        QList<ComFrame> queue;
        EXPECT_FALSE(DispatchWrite(var, queue, info));
        EXPECT_TRUE(queue.isEmpty());
        EXPECT_EQ(info.frameCount, 5);
    }
    VarInfo coil;
    coil.operation = 1;
    coil.regType = QStringLiteral("Y");
    coil.count = INT_MAX;
    coil.station = 1;
    coil.data = Bytes({ 1 });
    ComInfo info;
    QList<ComFrame> queue;
    EXPECT_TRUE(DispatchWrite(coil, queue, info));
    ASSERT_EQ(queue.size(), 1);
    EXPECT_EQ(queue.first().frame, QByteArray(":01050500FF00F6\r\n"));
}

} // namespace
