#include "sim/line_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct TextRow
{
    QByteArray bytes;
    const char *text;
};

class LineText : public testing::TestWithParam<TextRow>
{
};

TEST_P(LineText, EscapesAndReadsBack)
{
    const TextRow &row = GetParam();
    EXPECT_EQ(EscapeLineText(row.bytes).toStdString(), row.text);
    const std::optional<QByteArray> back = UnescapeLineText(row.text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->toHex().toStdString(), row.bytes.toHex().toStdString());
}

INSTANTIATE_TEST_SUITE_P(
    Frames, LineText,
    testing::Values(TextRow { ":01031064000187\r\n", ":01031064000187\\r\\n" },
                    TextRow { ":0103\n", ":0103\\n" }, TextRow { "a b", "a\\x20b" },
                    TextRow { "back\\slash", "back\\\\slash" },
                    TextRow { QByteArray("\x00\x7F\xFF~", 4), "\\x00\\x7F\\xFF~" },
                    TextRow { "\t!N", "\\x09!N" }, TextRow { "", "" }),
    [](const testing::TestParamInfo<TextRow> &row) {
        std::string name;
        for (const char c : std::string(row.param.text))
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name.empty() ? std::string("empty") : name;
    });

TEST(LineTextTest, RefusesBrokenEscapes)
{
    for (const char *text : { "\\", ":01\\", "\\t", "\\x", "\\x4", "\\x4g", "\\xff", "a\\ b" })
        EXPECT_FALSE(UnescapeLineText(text)) << text;
}

} // namespace
