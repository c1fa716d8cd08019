#include "sim/dvp_memory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

struct LocateRow
{
    std::uint8_t function;
    std::uint16_t address;
    const char *type; // nullptr: the address names nothing for that function
    int element;
};

std::string LocateName(const testing::TestParamInfo<LocateRow> &info)
{
    char name[32];
    std::snprintf(name, sizeof name, "F%02X_%04X", info.param.function, info.param.address);
    return name;
}

class LocateTest : public testing::TestWithParam<LocateRow>
{
};

TEST_P(LocateTest, FindsTheElementTheAddressNames)
{
    const LocateRow &row = GetParam();
    const std::optional<DeviceElement> found = DvpMemory::Locate(row.function, row.address);
    if (!row.type) {
        EXPECT_FALSE(found) << "found " << found->type->name << found->element;
        return;
    }
    ASSERT_TRUE(found);
    EXPECT_STREQ(found->type->name, row.type);
    EXPECT_EQ(found->element, row.element);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(AddressMap, LocateTest, testing::Values(
    LocateRow { 0x01, 0x0000, "S", 0 },
    LocateRow { 0x01, 0x03FF, "S", 1023 },
    LocateRow { 0x02, 0x0400, "X", 0 },
    LocateRow { 0x02, 0x0410, "X", 16 },
    LocateRow { 0x02, 0x04FF, "X", 255 },
    LocateRow { 0x01, 0x0400, nullptr, 0 },   // inputs are read with 02 only
    LocateRow { 0x05, 0x0400, nullptr, 0 },   // and never written
    LocateRow { 0x02, 0x0000, "S", 0 },       // 02 reaches every bit device
    LocateRow { 0x02, 0x0500, "Y", 0 },
    LocateRow { 0x02, 0x0605, "T", 5 },
    LocateRow { 0x02, 0xB000, "M", 1536 },
    LocateRow { 0x02, 0x0EFF, "C", 255 },
    LocateRow { 0x02, 0x1000, nullptr, 0 },   // but no register
    LocateRow { 0x0F, 0x0400, nullptr, 0 },   // X is written by no function
    LocateRow { 0x06, 0x0EC8, "32CV", 200 },
    LocateRow { 0x01, 0x050F, "Y", 15 },
    LocateRow { 0x05, 0x05FF, "Y", 255 },
    LocateRow { 0x01, 0x0605, "T", 5 },       // T and TV share addresses; the function decides
    LocateRow { 0x03, 0x0605, "TV", 5 },
    LocateRow { 0x10, 0x06FF, "TV", 255 },
    LocateRow { 0x01, 0x0800, "M", 0 },
    LocateRow { 0x01, 0x0DFF, "M", 1535 },
    LocateRow { 0x01, 0x0E00, "C", 0 },
    LocateRow { 0x05, 0x0EFF, "C", 255 },
    LocateRow { 0x03, 0x0E00, "CV", 0 },
    LocateRow { 0x03, 0x0EC7, "CV", 199 },
    LocateRow { 0x03, 0x0EC8, "32CV", 200 },  // from C200 the words are 32-bit counters
    LocateRow { 0x10, 0x0EFF, "32CV", 255 },
    LocateRow { 0x03, 0x0F00, nullptr, 0 },
    LocateRow { 0x01, 0xAFFF, nullptr, 0 },
    LocateRow { 0x01, 0xB000, "M", 1536 },
    LocateRow { 0x05, 0xB9FF, "M", 4095 },
    LocateRow { 0x01, 0xBA00, nullptr, 0 },
    LocateRow { 0x03, 0x1000, "D", 0 },
    LocateRow { 0x03, 0x1FFF, "D", 4095 },
    LocateRow { 0x03, 0x2000, nullptr, 0 },
    LocateRow { 0x03, 0x8FFF, nullptr, 0 },
    LocateRow { 0x10, 0x9000, "D", 4096 },
    LocateRow { 0x03, 0xA70F, "D", 9999 },
    LocateRow { 0x03, 0xA710, nullptr, 0 },
    LocateRow { 0x03, 0x0500, nullptr, 0 },   // Y is no register
    LocateRow { 0x04, 0x1000, nullptr, 0 },
    LocateRow { 0x00, 0x0400, nullptr, 0 }),
    LocateName);
// clang-format on

struct RangeRow
{
    const char *type;
    int first;
    int last;
};

std::string RangeName(const testing::TestParamInfo<RangeRow> &info)
{
    return std::string(info.param.type) + "_" + std::to_string(info.param.first) + "_"
        + std::to_string(info.param.last);
}

class DeviceRangeTest : public testing::TestWithParam<RangeRow>
{
protected:
    // Writes an element to all ones and reads it back; false when the device refuses it.
    static bool Store(DvpMemory &memory, const QString &type, int element)
    {
        if (type == QLatin1String("32CV"))
            return memory.SetCounter32(element, 0xFFFFFFFF);
        if (IsBitType(*FindRegisterType(type)))
            return memory.SetBit(type, element, true);
        return memory.SetWord(type, element, 0xFFFF);
    }
    static std::uint32_t Load(const DvpMemory &memory, const QString &type, int element)
    {
        if (type == QLatin1String("32CV"))
            return memory.Counter32(element);
        if (IsBitType(*FindRegisterType(type)))
            return memory.Bit(type, element);
        return memory.Word(type, element);
    }
};

TEST_P(DeviceRangeTest, HoldsItsElementsAndRefusesTheOnesBeyond)
{
    const RangeRow &row = GetParam();
    const QString type = QLatin1String(row.type);
    DvpMemory memory;
    for (int element : { row.first, row.last }) {
        EXPECT_TRUE(Store(memory, type, element)) << element;
        EXPECT_NE(Load(memory, type, element), 0u) << element;
    }
    for (int element : { row.first - 1, row.last + 1 }) {
        EXPECT_FALSE(Store(memory, type, element)) << element;
        EXPECT_EQ(Load(memory, type, element), 0u) << element;
        EXPECT_FALSE(DvpMemory::Contains(*FindRegisterType(type), element)) << element;
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, DeviceRangeTest,
                         testing::Values(RangeRow { "X", 0, 255 }, RangeRow { "Y", 0, 255 },
                                         RangeRow { "M", 0, 4095 }, RangeRow { "S", 0, 1023 },
                                         RangeRow { "T", 0, 255 }, RangeRow { "C", 0, 255 },
                                         RangeRow { "D", 0, 9999 }, RangeRow { "TV", 0, 255 },
                                         RangeRow { "CV", 0, 199 }, RangeRow { "32CV", 200, 255 }),
                         RangeName);

TEST(DvpMemoryTest, AccessorsRefuseTypesOfAnotherKind)
{
    DvpMemory memory;
    EXPECT_FALSE(memory.SetWord(QStringLiteral("M"), 0, 1));
    EXPECT_FALSE(memory.SetBit(QStringLiteral("D"), 0, true));
    EXPECT_FALSE(memory.SetWord(QStringLiteral("32CV"), 200, 1));
    EXPECT_FALSE(memory.SetWord(QStringLiteral("d"), 0, 1));
    EXPECT_FALSE(memory.SetBit(QStringLiteral("x"), 0, true));
    EXPECT_EQ(memory.Word(QStringLiteral("M"), 0), 0);
    EXPECT_FALSE(memory.Bit(QStringLiteral("D"), 0));
}

TEST(DvpMemoryTest, DevicesSharingAddressesKeepTheirOwnValues)
{
    DvpMemory memory;
    ASSERT_TRUE(memory.SetBit(QStringLiteral("T"), 5, true));
    ASSERT_TRUE(memory.SetBit(QStringLiteral("C"), 200, true));
    ASSERT_TRUE(memory.SetWord(QStringLiteral("CV"), 199, 0x1111));
    EXPECT_EQ(memory.Word(QStringLiteral("TV"), 5), 0);
    EXPECT_EQ(memory.Counter32(200), 0u);

    ASSERT_TRUE(memory.SetCounter32(200, 0x00010002));
    EXPECT_EQ(memory.Counter32(200), 0x00010002u);
    EXPECT_EQ(memory.Counter32(201), 0u);
    EXPECT_EQ(memory.Word(QStringLiteral("CV"), 199), 0x1111);
    EXPECT_TRUE(memory.Bit(QStringLiteral("C"), 200));
}

} // namespace
