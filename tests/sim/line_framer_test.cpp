#include "frame_rows.h"
#include "sim/line_framer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct FramerRow
{
    const char *name;
    std::vector<QByteArray> chunks; // as they arrive
    std::vector<QByteArray> frames; // as the slave gets them
    bool pingLines = false;
};

class LineFraming : public testing::TestWithParam<FramerRow>
{
};

TEST_P(LineFraming, CutsFramesFromColonToLf)
{
    LineFramer framer(GetParam().pingLines);
    std::vector<QByteArray> frames;
    for (const QByteArray &chunk : GetParam().chunks) {
        for (const QByteArray &frame : framer.Push(chunk))
            frames.push_back(frame);
    }
    ASSERT_EQ(frames.size(), GetParam().frames.size());
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(Text(frames[i]), Text(GetParam().frames[i])) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LineFraming,
    testing::Values(FramerRow { "whole", { Wire(":01031064000187") }, { Wire(":01031064000187") } },
                    FramerRow { "in_pieces",
                                { ":0103", "10640001", "87\r", "\n" },
                                { Wire(":01031064000187") } },
                    FramerRow { "two_in_one_chunk",
                                { Wire(":01031064000187") + Wire(":02031064000186") },
                                { Wire(":01031064000187"), Wire(":02031064000186") } },
                    FramerRow { "noise_before_the_colon",
                                { QByteArray("\xFF~\r\n 12", 7) + Wire(":01031064000187") },
                                { Wire(":01031064000187") } },
                    // a ":" before LF drops what came before it
                    FramerRow { "restarted_by_a_colon",
                                { ":010310", Wire(":01031064000187") },
                                { Wire(":01031064000187") } },
                    // CR is not the end; LF alone is, and the slave judges the frame
                    FramerRow { "lf_without_cr", { ":01031064000187\n" }, { ":01031064000187\n" } },
                    FramerRow { "unfinished", { ":01031064000187\r" }, {} },
                    FramerRow { "ping_off", { "!20\n" }, {} },
                    FramerRow { "ping_on",
                                { "!20\n", Wire(":01031064000187") },
                                { "!20\n", Wire(":01031064000187") },
                                true }),
    [](const testing::TestParamInfo<FramerRow> &row) { return std::string(row.param.name); });

TEST(LineFramerTest, DropsAFrameThatNeverEnds)
{
    LineFramer framer;
    EXPECT_TRUE(framer.Push(":" + QByteArray(LineFramer::kMaxFrameLength + 10, '0')).isEmpty());
    // the rest of the runaway frame, then a good one
    const QList<QByteArray> frames = framer.Push("00\r\n" + Wire(":01031064000187"));
    ASSERT_EQ(frames.size(), 1);
    EXPECT_EQ(Text(frames.front()), Text(Wire(":01031064000187")));
}

} // namespace
