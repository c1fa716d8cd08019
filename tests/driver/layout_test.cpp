// The records cross into the host's 32-bit process: their layout there is binding.

#include "deltadvp/records.h"

#include <cstddef>
#include <gtest/gtest.h>

namespace {

#define DVP_FIELD(record, field)                                                                   \
    {                                                                                              \
#record "." #field, offsetof(record, field), sizeof(record::field)                         \
    }

struct Field
{
    const char *name;
    size_t offset;
    size_t size;
};

class Layout32 : public testing::Test
{
protected:
    void SetUp() override
    {
        if (sizeof(void *) != 4)
            GTEST_SKIP() << "the binding layout is that of the 32-bit target";
    }

    static void Expect(const Field &field, size_t offset)
    {
        EXPECT_EQ(field.offset, offset) << field.name;
        EXPECT_EQ(field.size, 4u) << field.name;
    }
};

TEST_F(Layout32, VarInfo)
{
    const Field fields[] = {
        DVP_FIELD(VarInfo, ownerId),    DVP_FIELD(VarInfo, itemId),
        DVP_FIELD(VarInfo, operation),  DVP_FIELD(VarInfo, hostParamA),
        DVP_FIELD(VarInfo, hostParamB), DVP_FIELD(VarInfo, reservedA),
        DVP_FIELD(VarInfo, regType),    DVP_FIELD(VarInfo, hostText),
        DVP_FIELD(VarInfo, reservedB),  DVP_FIELD(VarInfo, start),
        DVP_FIELD(VarInfo, station),    DVP_FIELD(VarInfo, count),
        DVP_FIELD(VarInfo, stateA),     DVP_FIELD(VarInfo, stateB),
        DVP_FIELD(VarInfo, data),
    };
    for (size_t i = 0; i < sizeof fields / sizeof *fields; ++i)
        Expect(fields[i], 4 * i);
    EXPECT_EQ(sizeof(VarInfo), 60u);
}

TEST_F(Layout32, ComFrame)
{
    Expect(DVP_FIELD(ComFrame, frame), 0);
    Expect(DVP_FIELD(ComFrame, frameLength), 4);
    Expect(DVP_FIELD(ComFrame, replyLength), 8);
    Expect(DVP_FIELD(ComFrame, dataOffset), 12);
    Expect(DVP_FIELD(ComFrame, dataChars), 16);
    EXPECT_EQ(offsetof(ComFrame, var), 20u);
    EXPECT_EQ(sizeof(ComFrame::var), 60u);
    Expect(DVP_FIELD(ComFrame, reserved1), 80);
    Expect(DVP_FIELD(ComFrame, reserved2), 84);
    Expect(DVP_FIELD(ComFrame, reserved3), 88);
    EXPECT_EQ(sizeof(ComFrame), 92u);
}

TEST_F(Layout32, ReadItem)
{
    EXPECT_EQ(offsetof(ReadItem, station), 6u);
    EXPECT_EQ(sizeof(ReadItem::station), 1u);
    Expect(DVP_FIELD(ReadItem, hostText), 12);
    Expect(DVP_FIELD(ReadItem, regType), 16);
    Expect(DVP_FIELD(ReadItem, count), 20);
    Expect(DVP_FIELD(ReadItem, start), 28);
    EXPECT_EQ(sizeof(ReadItem), 32u);
}

TEST_F(Layout32, ComInfo)
{
    const Field fields[] = {
        DVP_FIELD(ComInfo, blockSize),   DVP_FIELD(ComInfo, hostReserved1),
        DVP_FIELD(ComInfo, stationNo),   DVP_FIELD(ComInfo, retryLimit),
        DVP_FIELD(ComInfo, retryCount),  DVP_FIELD(ComInfo, multiStation),
        DVP_FIELD(ComInfo, statusA),     DVP_FIELD(ComInfo, frameCount),
        DVP_FIELD(ComInfo, framesDone),  DVP_FIELD(ComInfo, statusB),
        DVP_FIELD(ComInfo, hostParamA),  DVP_FIELD(ComInfo, hostParamB),
        DVP_FIELD(ComInfo, writeMode),   DVP_FIELD(ComInfo, scanDone),
        DVP_FIELD(ComInfo, callbackTag),
    };
    for (size_t i = 0; i < sizeof fields / sizeof *fields; ++i)
        Expect(fields[i], 16 + 4 * i);
}

TEST(Layout, StringsAndByteArraysAreOnePointerWide)
{
    // What makes the 32-bit offsets hold: Qt's implicitly shared types are a single d-pointer.
    EXPECT_EQ(sizeof(QString), sizeof(void *));
    EXPECT_EQ(sizeof(QByteArray), sizeof(void *));
}

} // namespace
