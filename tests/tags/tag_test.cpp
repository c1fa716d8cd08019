// The tags as tables: a type, a value and a word order against the registers the PLC holds and
// the write that goes back; scales at the ends of their ranges; the writes refused; the
// addresses that cannot hold a type.

#include "host/tags/tag.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

namespace {

Item MakeItem(const char *type, int start, int count = 1, int station = 1)
{
    Item item;
    item.type = FindRegisterType(QLatin1String(type));
    item.start = start;
    item.count = count;
    item.station = station;
    item.text = item.ElementName(0);
    return item;
}

Tag MakeTag(TagType type, const Item &item, WordOrder order = WordOrder::LowFirst,
            TagScale scale = {})
{
    Tag t;
    t.name = QStringLiteral("t");
    t.item = item;
    t.type = type;
    t.wordOrder = order;
    t.scale = scale;
    ScaledRange(t, &t.min, &t.max);
    return t;
}

QString Hex(const QVector<std::uint32_t> &values)
{
    QStringList out;
    for (const std::uint32_t v : values)
        out << HexText(v, v > 0xFFFF ? 8 : 4);
    return out.join(QLatin1Char(' '));
}

struct TypeCase
{
    TagType type;
    const char *reg; // register type
    int start;
    WordOrder order;
    double value;
    QVector<std::uint32_t> elements; // as the mirror holds them
    const char *text; // the value shown
};

constexpr WordOrder kLow = WordOrder::LowFirst;
constexpr WordOrder kHigh = WordOrder::HighFirst;

TEST(Tag, TypeValueAndWordOrderGiveTheRegistersAndBack)
{
    const TypeCase cases[] = {
        { TagType::Float32, "D", 200, kLow, 12.5, { 0x0000, 0x4148 }, "12.5" },
        { TagType::Float32, "D", 200, kHigh, 12.5, { 0x4148, 0x0000 }, "12.5" },
        { TagType::Float32, "D", 200, kLow, -1.5, { 0x0000, 0xBFC0 }, "-1.5" },
        { TagType::Float32, "D", 200, kLow, 250, { 0x0000, 0x437A }, "250" },
        { TagType::Float32, "D", 200, kLow, 123456792, { 0x79A3, 0x4CEB }, "123456792" },
        { TagType::Float32, "D", 200, kLow, 1e-7, { 0xBF95, 0x33D6 }, "1e-07" },
        { TagType::Float32, "D", 200, kLow, 0.1f, { 0xCCCD, 0x3DCC }, "0.1" },
        { TagType::Float32, "D", 4094, kLow, 1.0, { 0x0000, 0x3F80 }, "1" },
        { TagType::Float32, "TV", 10, kHigh, 100.25, { 0x42C8, 0x8000 }, "100.25" },
        { TagType::Float32, "D", 200, kLow, FLT_MAX, { 0xFFFF, 0x7F7F }, "3.4028235e+38" },
        { TagType::Int32, "D", 200, kLow, -7, { 0xFFF9, 0xFFFF }, "-7" },
        { TagType::Int32, "D", 200, kLow, 70000, { 0x1170, 0x0001 }, "70000" },
        { TagType::Int32, "D", 200, kHigh, 70000, { 0x0001, 0x1170 }, "70000" },
        { TagType::Int32, "CV", 10, kLow, -2147483648.0, { 0x0000, 0x8000 }, "-2147483648" },
        { TagType::Int32, "D", 4096, kHigh, 2147483647.0, { 0x7FFF, 0xFFFF }, "2147483647" },
        { TagType::Uint32, "D", 200, kLow, 4294967295.0, { 0xFFFF, 0xFFFF }, "4294967295" },
        { TagType::Uint32, "D", 200, kHigh, 65536, { 0x0001, 0x0000 }, "65536" },
        { TagType::Int16, "D", 200, kLow, -7, { 0xFFF9 }, "-7" },
        { TagType::Int16, "D", 200, kLow, -32768, { 0x8000 }, "-32768" },
        { TagType::Int16, "CV", 5, kLow, 32767, { 0x7FFF }, "32767" },
        { TagType::Uint16, "D", 200, kLow, 65529, { 0xFFF9 }, "65529" },
        { TagType::Uint16, "TV", 0, kLow, 0, { 0x0000 }, "0" },
        // A 32-bit counter is one element: no word order.
        { TagType::Int32, "32CV", 200, kLow, -1, { 0xFFFFFFFF }, "-1" },
        { TagType::Uint32, "32CV", 255, kHigh, 70000, { 70000 }, "70000" },
        { TagType::Bool, "M", 10, kLow, 1, { 1 }, "1" },
        { TagType::Bool, "Y", 7, kLow, 0, { 0 }, "0" },
    };
    for (const TypeCase &c : cases) {
        const bool pair
            = (c.type == TagType::Int32 || c.type == TagType::Uint32 || c.type == TagType::Float32)
            && QLatin1String(c.reg) != QLatin1String("32CV");
        const Tag tag = MakeTag(c.type, MakeItem(c.reg, c.start, pair ? 2 : 1), c.order);
        const QString what = QStringLiteral("%1 %2 %3 at %4%5")
                                 .arg(QLatin1String(TagTypeName(c.type)))
                                 .arg(c.value, 0, 'g', 17)
                                 .arg(QLatin1String(WordOrderName(c.order)), QLatin1String(c.reg))
                                 .arg(c.start);
        SCOPED_TRACE(what.toStdString());
        EXPECT_EQ(TypeRefusal(tag), QString());
        TagWrite write;
        QString error;
        ASSERT_TRUE(EncodeTagWrite(tag, c.value, &write, &error)) << error.toStdString();
        EXPECT_EQ(Hex(write.values), Hex(c.elements));
        EXPECT_EQ(write.item.start, c.start);
        EXPECT_EQ(write.item.count, tag.item.count);
        const TagValue v = DecodeTag(tag, c.elements);
        ASSERT_TRUE(v.valid);
        EXPECT_EQ(v.value, c.type == TagType::Float32 ? static_cast<float>(c.value) : c.value);
        EXPECT_EQ(TagValueText(tag, v.value), QLatin1String(c.text));
    }
}

TEST(Tag, BitsOfAWordAreReadAndWrittenWithTheWord)
{
    Tag tag = MakeTag(TagType::Bool, MakeItem("D", 100));
    tag.bit = 3;
    EXPECT_EQ(TypeRefusal(tag), QString());
    EXPECT_EQ(DecodeTag(tag, QVector<std::uint32_t> { 0x0008 }).value, 1);
    EXPECT_EQ(DecodeTag(tag, QVector<std::uint32_t> { 0xFFF7 }).value, 0);
    TagWrite write;
    QString error;
    ASSERT_TRUE(EncodeBitWrite(tag, true, 0x1001, &write, &error));
    EXPECT_EQ(Hex(write.values), QStringLiteral("0x1009"));
    ASSERT_TRUE(EncodeBitWrite(tag, false, 0xFFFF, &write, &error));
    EXPECT_EQ(Hex(write.values), QStringLiteral("0xFFF7"));
    // The bit alone is never encoded without the word.
    EXPECT_FALSE(EncodeTagWrite(tag, 1, &write, &error));
    EXPECT_EQ(OtherBitsChangedText(tag, 0x1009, 0x1001), QString()); // the tag's own bit
    EXPECT_EQ(OtherBitsChangedText(tag, 0x1009, 0x1019),
              QStringLiteral("D100 changed around the write: wrote 0x1009, read back 0x1019"));
}

struct ScaleCase
{
    const char *what;
    TagType type;
    TagScale scale;
    double raw; // a raw value
    double value; // the engineering value it stands for
};

TEST(Tag, ScalesRoundTripAtTheEndsOfTheirRanges)
{
    const TagScale tank = *TagScale::FromPoints(0, 4000, 0.0, 250.0);
    const TagScale inverted = *TagScale::FromPoints(0, 32767, 100.0, -100.0);
    TagScale temperature;
    temperature.gain = 0.1;
    temperature.offset = -40;
    const ScaleCase cases[] = {
        { "tank low end", TagType::Uint16, tank, 0, 0.0 },
        { "tank high end", TagType::Uint16, tank, 4000, 250.0 },
        { "tank raw top", TagType::Uint16, tank, 65535, 65535 * 0.0625 },
        { "inverted top", TagType::Int16, inverted, 32767, -100.0 },
        { "inverted bottom", TagType::Int16, inverted, -32768, 100.0 + 32768 * (200.0 / 32767) },
        { "temperature zero", TagType::Int16, temperature, 0, -40.0 },
        { "temperature top", TagType::Int16, temperature, 32767, 3236.7 },
        { "temperature bottom", TagType::Int16, temperature, -32768, -3316.8 },
        { "int32 top", TagType::Int32, temperature, 2147483647.0, 214748364.7 - 40 },
        { "float scaled", TagType::Float32, tank, 2000, 125.0 },
    };
    for (const ScaleCase &c : cases) {
        SCOPED_TRACE(c.what);
        const bool pair = c.type == TagType::Int32 || c.type == TagType::Float32;
        const Tag tag = MakeTag(c.type, MakeItem("D", 300, pair ? 2 : 1), kLow, c.scale);
        TagWrite write;
        QString error;
        ASSERT_TRUE(EncodeTagWrite(tag, c.value, &write, &error)) << error.toStdString();
        EXPECT_EQ(write.raw, c.raw);
        const TagValue back = DecodeTag(tag, write.values);
        EXPECT_NEAR(back.value, c.value, std::fabs(c.value) * 1e-12);
        EXPECT_EQ(back.raw, c.raw);
    }
}

TEST(Tag, RoundsToTheNearestRawStepHalvesAwayFromZero)
{
    const Tag tag
        = MakeTag(TagType::Int16, MakeItem("D", 0), kLow, *TagScale::FromPoints(0, 4, 0, 1));
    const struct
    {
        double value;
        double raw;
    } cases[] = { { 0.125, 1 }, { 0.124, 0 }, { 0.126, 1 }, { -0.125, -1 }, { 0.375, 2 } };
    for (const auto &c : cases) {
        TagWrite write;
        QString error;
        ASSERT_TRUE(EncodeTagWrite(tag, c.value, &write, &error));
        EXPECT_EQ(write.raw, c.raw) << c.value;
    }
}

struct RefusalCase
{
    const char *what;
    Tag tag;
    double value;
    const char *message; // a part of it
};

TEST(Tag, WritesOutsideTheLimitsOrTheTypeAreRefusedNeverClipped)
{
    Tag tank = MakeTag(TagType::Uint16, MakeItem("D", 200), kLow,
                       *TagScale::FromPoints(0, 4000, 0.0, 250.0));
    tank.name = QStringLiteral("tank_level");
    tank.unit = QStringLiteral("l");
    tank.min = 0;
    tank.max = 250;
    Tag wide = tank; // limits beyond what the raw type holds after rounding
    wide.min = -1e9;
    wide.max = 1e9;
    const Tag level = MakeTag(TagType::Float32, MakeItem("D", 200, 2));
    Tag capped = level; // a max of its own beside the float's own minimum
    capped.max = 250;
    const Tag counter = MakeTag(TagType::Uint32, MakeItem("32CV", 200));
    const Tag coil = MakeTag(TagType::Bool, MakeItem("M", 0));
    const Tag word = MakeTag(TagType::Int16, MakeItem("D", 0));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const RefusalCase cases[] = {
        { "above max", tank, 250.001, "250.001 l is outside the limits 0..250 l" },
        { "below min", tank, -0.5, "-0.5 l is outside the limits 0..250 l" },
        { "NaN", tank, nan, "NaN is not a value to write" },
        { "infinity", level, inf, "infinity is not a value to write" },
        { "minus infinity", level, -inf, "infinity is not a value to write" },
        { "float beyond FLT_MAX", level, 3.5e38, "outside the limits" },
        { "float above its own max", capped, 250.001, "250.001 is outside the limits" },
        { "raw beyond uint16", wide, 4096, "is raw 65536, which uint16 cannot hold (0..65535)" },
        { "raw below uint16", wide, -0.04, "is raw -1, which uint16 cannot hold" },
        { "counter negative", counter, -1, "-1 is outside the limits 0..4294967295" },
        { "int16 beyond", word, 32768, "32768 is outside the limits -32768..32767" },
        { "bool 2", coil, 2, "a bool is 0 or 1, not 2" },
        { "bool half", coil, 0.5, "a bool is 0 or 1, not 0.5" },
    };
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.what);
        TagWrite write;
        QString error;
        EXPECT_FALSE(EncodeTagWrite(c.tag, c.value, &write, &error));
        EXPECT_TRUE(error.contains(QLatin1String(c.message))) << error.toStdString();
        EXPECT_TRUE(write.values.isEmpty());
    }
}

struct AddressCase
{
    const char *what;
    TagType type;
    Item item;
    int bit;
    const char *refusal; // a part of it; empty when the address holds the type
};

TEST(Tag, AnAddressHoldsOnlyTheTypesItCan)
{
    const AddressCase cases[] = {
        { "float at D200:2", TagType::Float32, MakeItem("D", 200, 2), -1, "" },
        { "float ending at D4095", TagType::Float32, MakeItem("D", 4094, 2), -1, "" },
        { "float across D4096", TagType::Float32, MakeItem("D", 4095, 2), -1, "would cross D4096" },
        { "int32 across D4096", TagType::Int32, MakeItem("D", 4095, 2), -1, "would cross D4096" },
        { "float on an odd count", TagType::Float32, MakeItem("D", 200, 3), -1,
          "float32 takes two registers: 3 is an odd count" },
        { "float on four", TagType::Float32, MakeItem("D", 200, 4), -1, "not 4" },
        { "float on one", TagType::Float32, MakeItem("D", 200, 1), -1, "odd count" },
        { "int32 on M", TagType::Int32, MakeItem("M", 10), -1, "M10 is a bit" },
        { "uint32 on X", TagType::Uint32, MakeItem("X", 8), -1, "X10 is a bit" },
        { "float on Y", TagType::Float32, MakeItem("Y", 0), -1, "Y0 is a bit" },
        { "int16 on M", TagType::Int16, MakeItem("M", 0), -1, "holds a bool" },
        { "bool on M", TagType::Bool, MakeItem("M", 0), -1, "" },
        { "bool on M:2", TagType::Bool, MakeItem("M", 0, 2), -1, "one value" },
        { "bit of a bit", TagType::Bool, MakeItem("M", 0), 3, "only a register has bits" },
        { "bool on a register", TagType::Bool, MakeItem("D", 100), -1, "D100.0 .. D100.15" },
        { "D100.3", TagType::Bool, MakeItem("D", 100), 3, "" },
        { "D100.15", TagType::Bool, MakeItem("D", 100), 15, "" },
        { "D100.16", TagType::Bool, MakeItem("D", 100), 16, "bits 0..15" },
        { "int16 bit", TagType::Int16, MakeItem("D", 100), 3, "a bool, not int16" },
        { "int16 on two", TagType::Int16, MakeItem("D", 100, 2), -1, "one register, not 2" },
        { "float on 32CV", TagType::Float32, MakeItem("32CV", 200), -1,
          "int32 or uint32, not float32" },
        { "int16 on 32CV", TagType::Int16, MakeItem("32CV", 200), -1, "int32 or uint32" },
        { "bit of 32CV", TagType::Bool, MakeItem("32CV", 200), 1, "bits are for 16-bit" },
        { "int32 on 32CV", TagType::Int32, MakeItem("32CV", 200), -1, "" },
        { "uint32 on 32CV:2", TagType::Uint32, MakeItem("32CV", 200, 2), -1, "one value" },
    };
    for (const AddressCase &c : cases) {
        SCOPED_TRACE(c.what);
        Tag tag = MakeTag(c.type, c.item);
        tag.bit = c.bit;
        const QString refusal = TypeRefusal(tag);
        if (*c.refusal == '\0')
            EXPECT_EQ(refusal, QString());
        else
            EXPECT_TRUE(refusal.contains(QLatin1String(c.refusal))) << refusal.toStdString();
    }
}

TEST(Tag, DeadbandPublishesOnlyMovesBeyondIt)
{
    Tag tag = MakeTag(TagType::Float32, MakeItem("D", 0, 2));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(BeyondDeadband(tag, 10, 10.0001)); // deadband 0: any change
    EXPECT_FALSE(BeyondDeadband(tag, 10, 10));
    tag.deadband = 0.5;
    const struct
    {
        double last, now;
        bool publish;
    } cases[] = {
        { 10, 10.4, false }, { 10, 10.5, false }, { 10, 10.6, true },  { 10, 9.4, true },
        { 10, nan, true },   { nan, 10, true },   { nan, nan, false }, { 10, HUGE_VAL, true },
    };
    for (const auto &c : cases)
        EXPECT_EQ(BeyondDeadband(tag, c.last, c.now), c.publish) << c.last << " -> " << c.now;
}

TEST(Tag, NamesAreTopicSegments)
{
    for (const char *good : { "tank_level", "Pump-2", "a", "D100" })
        EXPECT_TRUE(IsTagName(QLatin1String(good))) << good;
    for (const char *bad : { "", "tank level", "a/b", "a+", "#", "tank.level", "ü" })
        EXPECT_FALSE(IsTagName(QString::fromUtf8(bad))) << bad;
    EXPECT_TRUE(IsTagName(QString(64, QLatin1Char('a'))));
    EXPECT_FALSE(IsTagName(QString(65, QLatin1Char('a'))));
}

TEST(Tag, ValuesAreParsedInEngineeringUnits)
{
    const Tag coil = MakeTag(TagType::Bool, MakeItem("M", 0));
    const Tag level = MakeTag(TagType::Float32, MakeItem("D", 0, 2));
    double v = -1;
    QString error;
    for (const char *on : { "1", "true", "ON", " on " }) {
        ASSERT_TRUE(ParseTagValue(coil, QLatin1String(on), &v, &error)) << on;
        EXPECT_EQ(v, 1);
    }
    EXPECT_FALSE(ParseTagValue(coil, QStringLiteral("2"), &v, &error));
    ASSERT_TRUE(ParseTagValue(level, QStringLiteral(" 12.5 "), &v, &error));
    EXPECT_EQ(v, 12.5);
    ASSERT_TRUE(ParseTagValue(level, QStringLiteral("-1e3"), &v, &error));
    EXPECT_EQ(v, -1000);
    EXPECT_FALSE(ParseTagValue(level, QStringLiteral("12,5"), &v, &error));
    EXPECT_EQ(error, QStringLiteral("t: '12,5' is not a number"));
}

TEST(Tag, AnItemsElementIsARawTagNamedAfterIt)
{
    Item item = MakeItem("X", 8, 8, 2);
    item.stationWritten = true;
    const Tag x = TagOfElement(item, 2, false);
    EXPECT_EQ(x.name, QStringLiteral("2/X12"));
    EXPECT_EQ(x.type, TagType::Bool);
    EXPECT_EQ(x.item.start, 10);
    EXPECT_EQ(x.item.count, 1);
    EXPECT_TRUE(x.fromItems);
    const Tag d = TagOfElement(MakeItem("D", 200), 0, true);
    EXPECT_EQ(d.type, TagType::Int16);
    EXPECT_EQ(DecodeTag(d, QVector<std::uint32_t> { 65529 }).value, -7);
    const Tag c = TagOfElement(MakeItem("32CV", 200), 0, false);
    EXPECT_EQ(c.type, TagType::Uint32);
    EXPECT_EQ(c.name, QStringLiteral("32CV200"));
}

TEST(Tag, TooFewElementsGiveNoValue)
{
    const Tag level = MakeTag(TagType::Float32, MakeItem("D", 0, 2));
    EXPECT_FALSE(DecodeTag(level, QVector<std::uint32_t> { 0 }).valid);
    EXPECT_FALSE(DecodeTag(level, nullptr, 2).valid);
}

} // namespace
