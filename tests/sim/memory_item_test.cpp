#include "sim/memory_item.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct PresetRow
{
    const char *text;
    int station; // 0 every station
    const char *type;
    int element;
    int count;
    std::uint32_t value;
};

std::string RowName(const char *text)
{
    std::string name;
    for (const char *c = text; *c; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}

class PresetParse : public testing::TestWithParam<PresetRow>
{
};

TEST_P(PresetParse, ReadsItemCountStationAndValue)
{
    const PresetRow &row = GetParam();
    QString error;
    const std::optional<MemoryPreset> preset = ParseMemoryPreset(QLatin1String(row.text), &error);
    ASSERT_TRUE(preset) << error.toStdString();
    EXPECT_EQ(preset->range.station, row.station);
    EXPECT_STREQ(preset->range.first.type->name, row.type);
    EXPECT_EQ(preset->range.first.element, row.element);
    EXPECT_EQ(preset->range.count, row.count);
    EXPECT_EQ(preset->value, row.value);
}

INSTANTIATE_TEST_SUITE_P(
    Items, PresetParse,
    testing::Values(PresetRow { "D100=10", 0, "D", 100, 1, 10 },
                    // X and Y in octal, as on the PLC
                    PresetRow { "X17=1", 0, "X", 15, 1, 1 },
                    PresetRow { "Y377=0", 0, "Y", 255, 1, 0 },
                    PresetRow { "M1536:16=1", 0, "M", 1536, 16, 1 },
                    PresetRow { "2/D4095:2=0x1234", 2, "D", 4095, 2, 0x1234 },
                    // the longest name wins: CV before C, TV before T, 32CV whole
                    PresetRow { "CV5=7", 0, "CV", 5, 1, 7 }, PresetRow { "C5=1", 0, "C", 5, 1, 1 },
                    PresetRow { "TV0=65535", 0, "TV", 0, 1, 65535 },
                    PresetRow { "T255=1", 0, "T", 255, 1, 1 },
                    // negative words and counters in two's complement
                    PresetRow { "D0=-12", 0, "D", 0, 1, 65524 },
                    PresetRow { "D9999=-32768", 0, "D", 9999, 1, 0x8000 },
                    PresetRow { "32CV200=70000", 0, "32CV", 200, 1, 70000 },
                    PresetRow { "247/32CV255=0xFFFFFFFF", 247, "32CV", 255, 1, 0xFFFFFFFF },
                    PresetRow { "32CV201=-1", 0, "32CV", 201, 1, 0xFFFFFFFF },
                    PresetRow { "S1023=1", 0, "S", 1023, 1, 1 }),
    [](const testing::TestParamInfo<PresetRow> &row) { return RowName(row.param.text); });

class PresetRefusal : public testing::TestWithParam<const char *>
{
};

TEST_P(PresetRefusal, SaysWhatIsWrong)
{
    QString error;
    EXPECT_FALSE(ParseMemoryPreset(QLatin1String(GetParam()), &error));
    // the message quotes the item it refuses
    const QString text = QLatin1String(GetParam());
    EXPECT_TRUE(error.contains(QLatin1Char('\'') + text.left(text.indexOf(QLatin1Char('=')))
                               + QLatin1Char('\''))
                || error.contains(text))
        << error.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Refused, PresetRefusal,
    testing::Values("D100", "Q5=1", "d100=1", "X8=1", "X400=1", "D10000=1", "D9999:2=1",
                    "32CV199=1", "32CV256=1", "CV200=1", "D100=65536", "D100=-32769", "M0=2",
                    "Y0=-1", "32CV200=4294967296", "D100=ten", "D100=", "D=1", "D+1=1", "D100:0=1",
                    "D100:x=1", "0/D100=1", "248/D100=1", "a/D100=1", "D100 =1", "M4095:2=1",
                    "D100=0x-1", "D100=0x+5", "D100=+5"),
    [](const testing::TestParamInfo<const char *> &row) { return RowName(row.param); });

// The one number rule of every value a user writes (presets, dvp's writes, the page's), by
// input. Where the value is out of the type's range, the number still parses and FitValue
// refuses it; where the text is no number for the type, none.
struct NumberRow
{
    const char *type;
    const char *text;
    bool number; // a number for the type
    std::int64_t value;
};

void PrintTo(const NumberRow &row, std::ostream *os)
{
    *os << row.type << " \"" << row.text << '"';
}

class ValueNumber : public testing::TestWithParam<NumberRow>
{
};

TEST_P(ValueNumber, OneRuleForEveryValue)
{
    const NumberRow &row = GetParam();
    const RegisterType *type = RegisterTypeAtStart(QLatin1String(row.type));
    ASSERT_TRUE(type);
    const std::optional<std::int64_t> value = ParseValueNumber(*type, QLatin1String(row.text));
    ASSERT_EQ(value.has_value(), row.number);
    if (row.number) {
        EXPECT_EQ(*value, row.value);
    }
}

std::string NumberRowName(const NumberRow &row)
{
    std::string name = std::string(row.type) + '_';
    for (const char *c = row.text; *c; ++c)
        name += *c == '-'                                  ? std::string("minus")
            : *c == '+'                                    ? std::string("plus")
            : *c == ' '                                    ? std::string("blank")
            : std::isalnum(static_cast<unsigned char>(*c)) ? std::string(1, *c)
                                                           : std::string("_");
    return name;
}

INSTANTIATE_TEST_SUITE_P(
    Values, ValueNumber,
    testing::Values(NumberRow { "D", "5", true, 5 }, NumberRow { "D", "-5", true, -5 },
                    NumberRow { "D", "0x1F", true, 0x1F }, NumberRow { "D", "0XfF", true, 0xFF },
                    NumberRow { "D", "007", true, 7 }, NumberRow { "D", " 12 ", true, 12 },
                    NumberRow { "32CV", "-1", true, -1 },
                    NumberRow { "32CV", "0xFFFFFFFF", true, 0xFFFFFFFFll },
                    NumberRow { "M", "1", true, 1 }, NumberRow { "M", "0x1", true, 1 },
                    // a sign only where a signed value is meant, and only on decimal
                    NumberRow { "D", "0x-1", false, 0 }, NumberRow { "D", "0x+5", false, 0 },
                    NumberRow { "D", "+5", false, 0 }, NumberRow { "D", "-0x5", false, 0 },
                    NumberRow { "M", "-1", false, 0 }, NumberRow { "M", "-0", false, 0 },
                    NumberRow { "D", "--5", false, 0 }, NumberRow { "D", "0x", false, 0 },
                    NumberRow { "D", "1 2", false, 0 }, NumberRow { "D", "", false, 0 },
                    NumberRow { "D", "1.5", false, 0 }, NumberRow { "D", "1e3", false, 0 },
                    NumberRow { "D", "0x1G", false, 0 },
                    // too long for 64 bits: a number that no element holds, not a wrap
                    NumberRow { "D", "99999999999999999999", true, INT64_MAX },
                    NumberRow { "D", "-99999999999999999999", true, INT64_MIN },
                    NumberRow { "D", "0x10000000000000000", true, INT64_MAX }),
    [](const testing::TestParamInfo<NumberRow> &row) { return NumberRowName(row.param); });

TEST(MemoryItemTest, FillsTheRangeInTheDevicesOwnUnits)
{
    DvpMemory memory;
    QString error;
    ASSERT_TRUE(ApplyPreset(memory, *ParseMemoryPreset(QStringLiteral("M1535:3=1"), &error)));
    ASSERT_TRUE(ApplyPreset(memory, *ParseMemoryPreset(QStringLiteral("32CV254:2=70000"), &error)));
    EXPECT_FALSE(memory.Bit(QStringLiteral("M"), 1534));
    EXPECT_TRUE(memory.Bit(QStringLiteral("M"), 1535));
    EXPECT_TRUE(memory.Bit(QStringLiteral("M"), 1537));
    EXPECT_FALSE(memory.Bit(QStringLiteral("M"), 1538));
    EXPECT_EQ(memory.Counter32(254), 70000u);
    EXPECT_EQ(memory.Counter32(255), 70000u);
    EXPECT_EQ(memory.Counter32(253), 0u);
}

TEST(MemoryItemTest, NamesElementsAsTheyAreParsed)
{
    for (const char *text : { "X17", "Y377", "M1536", "D4096", "TV0", "CV199", "C0", "32CV200" }) {
        QString error;
        const std::optional<MemoryRange> range = ParseMemoryRange(QLatin1String(text), &error);
        ASSERT_TRUE(range) << text;
        EXPECT_EQ(ElementName(range->first).toStdString(), text);
    }
}

} // namespace
