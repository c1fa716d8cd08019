#include "protocol/encoding.h"
#include "tests/test_values.h"

#include <gtest/gtest.h>

namespace {

struct EncodeRow
{
    const char *frame;
    int station;
    int function;
    std::vector<int> body;
};

class EncodeRequestTest : public testing::TestWithParam<EncodeRow>
{
};

TEST_P(EncodeRequestTest, FramesMessageWithLrc)
{
    const EncodeRow &row = GetParam();
    const QByteArray frame
        = EncodeRequest(row.station, static_cast<std::uint8_t>(row.function), Bytes(row.body));
    EXPECT_EQ(frame, QByteArray(row.frame) + "\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Frames, EncodeRequestTest,
    testing::Values(EncodeRow { ":01031064000187", 1, 0x03, { 0x10, 0x64, 0x00, 0x01 } },
                    EncodeRow { ":01031064000385", 1, 0x03, { 0x10, 0x64, 0x00, 0x03 } },
                    EncodeRow { ":1F0310000001CD", 31, 0x03, { 0x10, 0x00, 0x00, 0x01 } },
                    // Only the low 8 bits of the station go on the wire.
                    EncodeRow { ":000310000001EC", 256, 0x03, { 0x10, 0x00, 0x00, 0x01 } },
                    EncodeRow { ":010310000001EB", 257, 0x03, { 0x10, 0x00, 0x00, 0x01 } },
                    EncodeRow { ":01050500FF00F6", 1, 0x05, { 0x05, 0x00, 0xFF, 0x00 } },
                    // The byte sum 0x100 gives LRC "00".
                    EncodeRow { ":01FF00", 1, 0xFF, {} }),
    [](const testing::TestParamInfo<EncodeRow> &p) {
        return std::to_string(p.index) + "_" + std::string(p.param.frame + 1);
    });

TEST(ComputeLrc, IsTwosComplementOfTheByteSum)
{
    EXPECT_EQ(ComputeLrc(Bytes({ 0x01, 0x03, 0x10, 0x64, 0x00, 0x03 })), 0x85);
    EXPECT_EQ(ComputeLrc(Bytes({ 0x01, 0x03, 0x02, 0x00, 0x0A })), 0xF0);
    EXPECT_EQ(ComputeLrc(Bytes({ 0x80, 0x80 })), 0x00);
    EXPECT_EQ(ComputeLrc(QByteArray()), 0x00);
}

struct AddressRow
{
    const char *type;
    int element;
    unsigned address;
};

TEST(ModbusAddress, MapsEveryTypeAndBothSidesOfEachBoundary)
{
    const AddressRow rows[] = {
        { "S", 0, 0x0000 },      { "S", 1023, 0x03FF },   { "X", 0, 0x0400 },
        { "X", 16, 0x0410 },     { "X", 255, 0x04FF },    { "Y", 15, 0x050F },
        { "T", 5, 0x0605 },      { "TV", 5, 0x0605 },     { "M", 0, 0x0800 },
        { "M", 1535, 0x0DFF },   { "M", 1536, 0xB000 },   { "M", 4095, 0xB9FF },
        { "C", 0, 0x0E00 },      { "C", 255, 0x0EFF },    { "CV", 199, 0x0EC7 },
        { "32CV", 200, 0x0EC8 }, { "32CV", 255, 0x0EFF }, { "D", 0, 0x1000 },
        { "D", 100, 0x1064 },    { "D", 4095, 0x1FFF },   { "D", 4096, 0x9000 },
        { "D", 9999, 0xA70F },
    };
    for (const AddressRow &row : rows) {
        const RegisterType *type = FindRegisterType(QLatin1String(row.type));
        ASSERT_NE(type, nullptr) << row.type;
        EXPECT_EQ(ModbusAddress(*type, row.element), row.address) << row.type << row.element;
    }
}

TEST(RegisterTypes, NamesAreExactAndCaseSensitive)
{
    EXPECT_NE(FindRegisterType(QStringLiteral("32CV")), nullptr);
    EXPECT_EQ(FindRegisterType(QStringLiteral("x")), nullptr);
    EXPECT_EQ(FindRegisterType(QStringLiteral("D ")), nullptr);
    EXPECT_EQ(FindRegisterType(QString()), nullptr);
    EXPECT_EQ(RegisterTypeIndex(*FindRegisterType(QStringLiteral("D"))), 6);
}

TEST(CrossedBoundary, EndingAtTheBoundaryDoesNotCross)
{
    const RegisterType &d = *FindRegisterType(QStringLiteral("D"));
    const RegisterType &m = *FindRegisterType(QStringLiteral("M"));
    const RegisterType &tv = *FindRegisterType(QStringLiteral("TV"));
    EXPECT_EQ(CrossedBoundary(d, 4090, 6), 0);
    EXPECT_EQ(CrossedBoundary(d, 4090, 7), 4096);
    EXPECT_EQ(CrossedBoundary(d, 4096, 3), 0);
    EXPECT_EQ(CrossedBoundary(m, 1528, 8), 0);
    EXPECT_EQ(CrossedBoundary(m, 1528, 16), 1536);
    EXPECT_EQ(CrossedBoundary(tv, 0, 100000), 0);
}

TEST(DigitValue, ReadsLowercaseOnlyModulo16)
{
    EXPECT_EQ(DigitValue('0'), 0);
    EXPECT_EQ(DigitValue('9'), 9);
    EXPECT_EQ(DigitValue(':'), 10);
    EXPECT_EQ(DigitValue('?'), 15);
    EXPECT_EQ(DigitValue('@'), 0);
    EXPECT_EQ(DigitValue('A'), 10);
    EXPECT_EQ(DigitValue('F'), 15);
    EXPECT_EQ(DigitValue('a'), 42);
    EXPECT_EQ(DigitValue('/'), 0);
    EXPECT_EQ(DigitValue(static_cast<char>(0xC1)), 0);
    EXPECT_EQ(HexDigitValue('a'), 10);
    EXPECT_EQ(HexDigitValue('f'), 15);
    EXPECT_EQ(HexByteAt(QByteArray(":0a"), 1), 0x0A);
}

TEST(ReplyGeometry, FollowsTheRequest)
{
    const RegisterType &m = *FindRegisterType(QStringLiteral("M"));
    const RegisterType &d = *FindRegisterType(QStringLiteral("D"));
    const RegisterType &c32 = *FindRegisterType(QStringLiteral("32CV"));
    auto eq = [](const ReplyGeometry &g, int length, int offset, int chars) {
        return g.replyLength == length && g.dataOffset == offset && g.dataChars == chars;
    };
    EXPECT_TRUE(eq(ReadReplyGeometry(m, 1, 2), 15, 7, 4));
    EXPECT_TRUE(eq(ReadReplyGeometry(d, 1, 3), 23, 7, 12));
    EXPECT_TRUE(eq(ReadReplyGeometry(c32, 1, 2), 27, 7, 16));
    EXPECT_TRUE(eq(ReadReplyGeometry(d, 0, 3), 0, 0, 0));
    EXPECT_TRUE(eq(WriteReplyGeometry(1), 17, 0, 0));
    EXPECT_TRUE(eq(WriteReplyGeometry(0), 0, 0, 0));
}

} // namespace
