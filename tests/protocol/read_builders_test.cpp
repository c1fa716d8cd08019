#include "protocol/request_builders.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

struct ExpectedFrame
{
    const char *frame; // without CR LF
    int replyLength;
    int dataChars;
    int start; // of the frame's copy of the variable
    int count;
};

struct ReadRow
{
    const char *type;
    int start;
    int count;
    int station;
    std::vector<ExpectedFrame> frames;
};

std::string RowName(const testing::TestParamInfo<ReadRow> &info)
{
    return std::to_string(info.index) + "_" + std::string(info.param.frames.front().frame + 1);
}

class DispatchReadTest : public testing::TestWithParam<ReadRow>
{
};

TEST_P(DispatchReadTest, BuildsTheRequestsOfTheVariable)
{
    const ReadRow &row = GetParam();
    VarInfo var;
    var.regType = QLatin1String(row.type);
    var.start = row.start;
    var.count = row.count;
    var.station = row.station;
    var.ownerId = 7;
    var.hostText = QStringLiteral("carried");
    ComInfo info;
    info.frameCount = 9;
    info.framesDone = 9;
    QList<ComFrame> queue;

    DispatchRead(var, queue, info);

    ASSERT_EQ(queue.size(), static_cast<int>(row.frames.size()));
    EXPECT_EQ(info.frameCount, queue.size());
    EXPECT_EQ(info.framesDone, 0);
    for (int i = 0; i < queue.size(); ++i) {
        const ComFrame &f = queue.at(i);
        const ExpectedFrame &e = row.frames.at(static_cast<size_t>(i));
        EXPECT_EQ(f.frame, QByteArray(e.frame) + "\r\n");
        EXPECT_EQ(f.frameLength, 17);
        EXPECT_EQ(f.replyLength, e.replyLength);
        EXPECT_EQ(f.dataOffset, row.station == 0 ? 0 : 7);
        EXPECT_EQ(f.dataChars, e.dataChars);
        EXPECT_EQ(f.var.start, e.start);
        EXPECT_EQ(f.var.count, e.count);
        EXPECT_EQ(f.var.ownerId, 7);
        EXPECT_EQ(f.var.hostText, QStringLiteral("carried"));
        EXPECT_EQ(f.reserved1 + f.reserved2 + f.reserved3, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, DispatchReadTest,
    testing::Values(ReadRow { "D", 100, 1, 1, { { ":01031064000187", 15, 4, 100, 1 } } },
                    ReadRow { "D", 100, 3, 1, { { ":01031064000385", 23, 12, 100, 3 } } },
                    ReadRow { "X", 16, 2, 1, { { ":010204100010D9", 15, 4, 16, 2 } } },
                    ReadRow { "Y", 0, 1, 1, { { ":010105000008F1", 13, 2, 0, 1 } } },
                    ReadRow { "M", 0, 1, 1, { { ":010108000008EE", 13, 2, 0, 1 } } },
                    ReadRow { "M", 1536, 2, 1, { { ":0101B00000103E", 15, 4, 1536, 2 } } },
                    ReadRow { "S", 0, 1, 1, { { ":010100000008F6", 13, 2, 0, 1 } } },
                    ReadRow { "T", 0, 1, 1, { { ":010106000008F0", 13, 2, 0, 1 } } },
                    ReadRow { "C", 0, 1, 1, { { ":01010E000008E8", 13, 2, 0, 1 } } },
                    ReadRow { "D", 4096, 2, 1, { { ":0103900000026A", 19, 8, 4096, 2 } } },
                    ReadRow { "TV", 0, 2, 1, { { ":010306000002F4", 19, 8, 0, 2 } } },
                    ReadRow { "CV", 0, 1, 1, { { ":01030E000001ED", 15, 4, 0, 1 } } },
                    ReadRow { "32CV", 200, 2, 1, { { ":01030EC8000224", 27, 16, 200, 2 } } },
                    ReadRow { "D", 0, 1, 31, { { ":1F0310000001CD", 15, 4, 0, 1 } } },
                    ReadRow { "D", 4090, 6, 1, { { ":01031FFA0006DD", 35, 24, 4090, 6 } } },
                    ReadRow { "M", 1528, 1, 1, { { ":01010DF80008F1", 13, 2, 1528, 1 } } },
                    ReadRow { "Y", 0, 1, 0, { { ":000105000008F2", 0, 0, 0, 1 } } },
                    // Ranges crossing D4096 and M1536 go out as two requests.
                    ReadRow { "D",
                              4000,
                              100,
                              1,
                              { { ":01031FA00060DD", 395, 384, 4000, 96 },
                                { ":01039000000468", 27, 16, 4096, 4 } } },
                    ReadRow { "D",
                              4095,
                              2,
                              1,
                              { { ":01031FFF0001DD", 15, 4, 4095, 1 },
                                { ":0103900000016B", 15, 4, 4096, 1 } } },
                    ReadRow { "M",
                              1520,
                              4,
                              1,
                              { { ":01010DF00010F1", 15, 4, 1520, 2 },
                                { ":0101B00000103E", 15, 4, 1536, 2 } } },
                    ReadRow { "M",
                              1528,
                              2,
                              1,
                              { { ":01010DF80008F1", 13, 2, 1528, 1 },
                                { ":0101B000000846", 13, 2, 1536, 1 } } },
                    // Above the boundaries the high ranges are read directly.
                    ReadRow { "M", 1600, 1, 1, { { ":0101B040000806", 13, 2, 1600, 1 } } },
                    ReadRow { "D", 5000, 1, 1, { { ":010393880001E0", 15, 4, 5000, 1 } } },
                    // A split broadcast still carries two requests, with no answer expected.
                    ReadRow { "D",
                              4095,
                              2,
                              0,
                              { { ":00031FFF0001DE", 0, 0, 4095, 1 },
                                { ":0003900000016C", 0, 0, 4096, 1 } } }),
    RowName);

TEST(DispatchRead, UnknownTypeBuildsNothingAndLeavesTheCounters)
{
    VarInfo var;
    var.regType = QStringLiteral("d");
    var.count = 1;
    var.station = 1;
    ComInfo info;
    info.frameCount = 2;
    info.framesDone = 1;
    QList<ComFrame> queue;
    DispatchRead(var, queue, info);
    EXPECT_TRUE(queue.isEmpty());
    EXPECT_EQ(info.frameCount, 2);
    EXPECT_EQ(info.framesDone, 1);
}

// A raw descriptor whose quantity the 16-bit field cannot carry gets no request, as an unknown
// name gets none; the largest quantities that fit still go out.
struct QuantityRow
{
    const char *type;
    int start;
    int count;
    const char *frame; // nullptr: no request
};

class ReadQuantityTest : public testing::TestWithParam<QuantityRow>
{
};

TEST_P(ReadQuantityTest, OnlyEncodableQuantitiesGoOut)
{
    const QuantityRow &row = GetParam();
    VarInfo var;
    var.regType = QLatin1String(row.type);
    var.start = row.start;
    var.count = row.count;
    var.station = 1;
    ComInfo info;
    info.frameCount = 2;
    info.framesDone = 1;
    QList<ComFrame> queue;
    DispatchRead(var, queue, info);
    if (!row.frame) {
        EXPECT_TRUE(queue.isEmpty());
        EXPECT_EQ(info.frameCount, 2);
        EXPECT_EQ(info.framesDone, 1);
        return;
    }
    ASSERT_EQ(queue.size(), 1);
    EXPECT_EQ(queue.first().frame, QByteArray(row.frame) + "\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Raw, ReadQuantityTest,
    testing::Values(QuantityRow { "M", 0, 0x20000000, nullptr }, // 8 x count overflows int
                    QuantityRow { "M", 0, 0x2000, nullptr }, // 65536 bits
                    QuantityRow { "M", 1528, 0x20000000, nullptr }, // would split at M1536
                    QuantityRow { "Y", 0, INT_MIN, nullptr },
                    QuantityRow { "D", 0, 0x10000, nullptr }, QuantityRow { "D", 0, -1, nullptr },
                    QuantityRow { "D", 4000, INT_MAX, nullptr }, // would split at D4096
                    QuantityRow { "32CV", 200, 0x40000000, nullptr }, // reply length overflows
                    QuantityRow { "M", 1536, 0x1FFF, ":0101B000FFF857" },
                    QuantityRow { "D", 5000, 0xFFFF, ":01039388FFFFE3" }),
    [](const testing::TestParamInfo<QuantityRow> &p) {
        std::string count = std::to_string(p.param.count);
        for (char &c : count)
            c = c == '-' ? 'm' : c;
        return std::to_string(p.index) + "_" + p.param.type + "_" + std::to_string(p.param.start)
            + "_" + count;
    });

} // namespace
