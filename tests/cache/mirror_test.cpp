// Storing answers and written values into both forms of the register mirror.

#include "cache/register_mirror.h"
#include "protocol/encoding.h"
#include "protocol/request_builders.h"
#include "tests/test_values.h"

#include <gtest/gtest.h>
#include <memory>

namespace {

ComFrame ReadRequest(const char *type, int start, int count, int station = 1)
{
    VarInfo v;
    v.regType = QLatin1String(type);
    v.start = start;
    v.count = count;
    v.station = station;
    QList<ComFrame> queue;
    ComInfo info;
    DispatchRead(v, queue, info);
    return queue.isEmpty() ? ComFrame() : queue.first();
}

VarInfo Write(const char *type, int start, int count, const QByteArray &data, int station = 1)
{
    VarInfo v;
    v.operation = 1;
    v.regType = QLatin1String(type);
    v.start = start;
    v.count = count;
    v.data = data;
    v.station = station;
    return v;
}

QByteArray EntryData(const RegisterMirror &m, int station, const char *type, int address)
{
    const StationCacheEntry *e
        = m.stations.Find(station, *FindRegisterType(QLatin1String(type)), address);
    return e ? e->data : QByteArray("missing");
}

class Mirror : public testing::Test
{
protected:
    void Decode(const ComFrame &head, const char *reply, bool multiStation)
    {
        std::lock_guard<DriverMutex> lock(mirror->CacheMutex);
        mirror->DecodeReadReply(head, QByteArray(reply) + "\r\n", multiStation);
    }
    std::unique_ptr<RegisterMirror> mirror = std::make_unique<RegisterMirror>();
};

TEST_F(Mirror, BitReplyIsStoredByteForByte)
{
    mirror->fixed.YBits[1] = 0xAA;
    Decode(ReadRequest("Y", 0, 1), ":01010105F8", false);
    EXPECT_EQ(mirror->fixed.YBits[0], 0x05);
    EXPECT_EQ(mirror->fixed.YBits[1], 0xAA);

    Decode(ReadRequest("X", 16, 1), ":010201817B", false);
    EXPECT_EQ(mirror->fixed.XBits[2], 0x81);
}

TEST_F(Mirror, WordReplyInBothForms)
{
    const ComFrame head = ReadRequest("D", 100, 3);
    Decode(head, ":010306000A000B000CD5", false);
    EXPECT_EQ(mirror->fixed.DWords[100], 10);
    EXPECT_EQ(mirror->fixed.DWords[101], 11);
    EXPECT_EQ(mirror->fixed.DWords[102], 12);

    Decode(head, ":010306000A000B000CD5", true);
    EXPECT_EQ(EntryData(*mirror, 1, "D", 100), Bytes({ 0x0A, 0 }));
    EXPECT_EQ(EntryData(*mirror, 1, "D", 101), Bytes({ 0x0B, 0 }));
    EXPECT_EQ(EntryData(*mirror, 1, "D", 102), Bytes({ 0x0C, 0 }));
    EXPECT_EQ(mirror->stations.size(), 3);
}

TEST_F(Mirror, LowercaseDigitsDecodeLikeUppercase)
{
    Decode(ReadRequest("D", 0, 1), ":0103020a00F0", false);
    EXPECT_EQ(mirror->fixed.DWords[0], 0x0A00);
}

// Counter c keeps its high half at word 2(c - 200) and its low half after it, so that a block
// of neighbouring counters never overlaps.
TEST_F(Mirror, CounterBlockIsStoredCounterByCounterInBothForms)
{
    const ComFrame head = ReadRequest("32CV", 201, 2);
    const char *reply = ":0103080001000200030004EA";
    Decode(head, reply, false);
    EXPECT_EQ(mirror->fixed.CV32Words[2], 1);
    EXPECT_EQ(mirror->fixed.CV32Words[3], 2);
    EXPECT_EQ(mirror->fixed.CV32Words[4], 3);
    EXPECT_EQ(mirror->fixed.CV32Words[5], 4);

    Decode(head, reply, true);
    EXPECT_EQ(EntryData(*mirror, 1, "32CV", 402), Bytes({ 1, 0 }));
    EXPECT_EQ(EntryData(*mirror, 1, "32CV", 403), Bytes({ 2, 0 }));
    EXPECT_EQ(EntryData(*mirror, 1, "32CV", 404), Bytes({ 3, 0 }));
    EXPECT_EQ(EntryData(*mirror, 1, "32CV", 405), Bytes({ 4, 0 }));
}

TEST_F(Mirror, ShortReplyStoresWhatItCarries)
{
    mirror->fixed.DWords[1] = 0x7777;
    const ComFrame head = ReadRequest("D", 0, 2);
    Decode(head, ":0103040001", false); // stops after the first word
    EXPECT_EQ(mirror->fixed.DWords[0], 1);
    EXPECT_EQ(mirror->fixed.DWords[1], 0x7777);

    Decode(head, ":0103040001", true);
    EXPECT_EQ(EntryData(*mirror, 1, "D", 0), Bytes({ 1, 0 }));
    EXPECT_EQ(EntryData(*mirror, 1, "D", 1), QByteArray());
}

TEST_F(Mirror, SplitMRangeLandsOnBothSidesOfTheBoundary)
{
    VarInfo v;
    v.regType = QStringLiteral("M");
    v.start = 1528;
    v.count = 2;
    v.station = 1;
    QList<ComFrame> queue;
    ComInfo info;
    DispatchRead(v, queue, info);
    ASSERT_EQ(queue.size(), 2);
    const ComFrame low = queue.at(0), high = queue.at(1);
    Decode(low, ":010101F00D", false);
    Decode(high, ":0101010FEE", false);
    EXPECT_EQ(mirror->fixed.MBits[191], 0xF0);
    EXPECT_EQ(mirror->fixed.MBits[192], 0x0F);
}

// Nothing is ever stored outside an area, nor does any station-cache entry appear for it.
TEST_F(Mirror, ElementsOutsideTheirAreaAreNeverStored)
{
    const RegisterCache before;
    Decode(ReadRequest("CV", 199, 2), ":01030400010002F5", false);
    EXPECT_EQ(mirror->fixed.CVWords[199], 1);
    Decode(ReadRequest("D", 9999, 2), ":01030400010002F5", false);
    EXPECT_EQ(mirror->fixed.DWords[9999], 1);
    Decode(ReadRequest("32CV", 255, 2), ":0103080001000200030004EA", false);
    EXPECT_EQ(mirror->fixed.CV32Words[110], 1);
    EXPECT_EQ(mirror->fixed.CV32Words[111], 2);
    Decode(ReadRequest("32CV", 199, 1), ":01030400010002F5", false);
    Decode(ReadRequest("S", 1016, 2), ":010102FF00FD", false);
    EXPECT_EQ(mirror->fixed.SBits[127], 0xFF);
    Decode(ReadRequest("TV", 300, 1), ":0103020001F9", false);
    EXPECT_EQ(memcmp(mirror->fixed.TVWords, before.TVWords, sizeof before.TVWords), 0);
    EXPECT_EQ(memcmp(mirror->fixed.CVWords, before.CVWords, 199 * 2), 0);

    mirror->SetCacheData(Write("T", 250, 10, QByteArray(10, 1)), false);
    EXPECT_EQ(mirror->fixed.TBits[31], 0xFC);
    mirror->SetCacheData(Write("D", 9998, 4, QByteArray(8, 1)), false);
    EXPECT_EQ(mirror->fixed.DWords[9999], 0x0101);
    mirror->SetCacheData(Write("32CV", 255, 4, QByteArray(8, 1)), false);
    mirror->SetCacheData(Write("M", -8, 16, QByteArray(16, 1)), false);
    EXPECT_EQ(mirror->fixed.MBits[0], 0xFF);

    Decode(ReadRequest("TV", 255, 3), ":01030600010002000300", true);
    mirror->SetCacheData(Write("C", 254, 4, QByteArray(4, 1)), true);
    mirror->SetCacheData(Write("32CV", 100, 2, QByteArray(4, 1)), true);
    EXPECT_EQ(mirror->stations.size(), 2); // TV255 and the group C248 only
}

TEST_F(Mirror, UnknownTypeStoresNothingAndCreatesNoEntry)
{
    ComFrame head = ReadRequest("D", 0, 1);
    head.var.regType = QStringLiteral("Z");
    Decode(head, ":010302000AF0", true);
    Decode(head, ":010302000AF0", false);
    mirror->SetCacheData(Write("Z", 0, 1, Bytes({ 1, 1 })), true);
    EXPECT_EQ(mirror->stations.size(), 0);
    EXPECT_EQ(mirror->fixed.DWords[0], 0);
}

// --- SetCacheData ---

TEST_F(Mirror, BitsAreSetOnlyByExactlyOne)
{
    mirror->fixed.MBits[1] = 0xFF;
    mirror->SetCacheData(Write("M", 8, 4, Bytes({ 1, 0, 2, 255 })), false);
    EXPECT_EQ(mirror->fixed.MBits[1], 0xF1);
    mirror->SetCacheData(Write("M", 10, 1, Bytes({ 1 }), 3), true);
    EXPECT_EQ(EntryData(*mirror, 3, "M", 8), Bytes({ 0x04 }));
    mirror->SetCacheData(Write("M", 10, 1, Bytes({ 2 }), 3), true);
    EXPECT_EQ(EntryData(*mirror, 3, "M", 8), Bytes({ 0x00 }));
    mirror->SetCacheData(Write("M", 7, 2, Bytes({ 1, 1 }), 3), true);
    EXPECT_EQ(EntryData(*mirror, 3, "M", 0), Bytes({ (char)0x80 }));
    EXPECT_EQ(EntryData(*mirror, 3, "M", 8), Bytes({ 0x01 }));
}

TEST_F(Mirror, ElementsWithoutValueBytesAreLeftAlone)
{
    mirror->fixed.DWords[1] = 0x5555;
    mirror->SetCacheData(Write("D", 0, 2, Bytes({ 1, 0, 9 })), false);
    EXPECT_EQ(mirror->fixed.DWords[0], 1);
    EXPECT_EQ(mirror->fixed.DWords[1], 0x5555);
    mirror->SetCacheData(Write("Y", 0, 3, Bytes({ 1 }), 2), true);
    EXPECT_EQ(EntryData(*mirror, 2, "Y", 0), Bytes({ 1 }));
}

TEST_F(Mirror, CounterValueKeepsItsWordPairInBothForms)
{
    const QByteArray value = Bytes({ 0x45, 0x23, 0x01, 0x00 });
    mirror->SetCacheData(Write("32CV", 210, 2, value), false);
    EXPECT_EQ(mirror->fixed.CV32Words[20], 0x0001);
    EXPECT_EQ(mirror->fixed.CV32Words[21], 0x2345);
    mirror->SetCacheData(Write("32CV", 210, 2, value), true);
    EXPECT_EQ(EntryData(*mirror, 1, "32CV", 420), Bytes({ 0x45, 0x23 }));
    EXPECT_EQ(EntryData(*mirror, 1, "32CV", 421), Bytes({ 0x01, 0x00 }));

    // One half is no whole counter in the fixed areas; the station cache keeps it.
    mirror->SetCacheData(Write("32CV", 211, 1, Bytes({ 9, 9 })), false);
    EXPECT_EQ(mirror->fixed.CV32Words[22], 0);
    mirror->SetCacheData(Write("32CV", 211, 1, Bytes({ 9, 9 })), true);
    EXPECT_EQ(EntryData(*mirror, 1, "32CV", 422), Bytes({ 9, 9 }));
}

TEST(StationCache, OneEntryPerKeyInCreationOrder)
{
    StationCache cache;
    const RegisterType &d = *FindRegisterType(QStringLiteral("D"));
    const RegisterType &m = *FindRegisterType(QStringLiteral("M"));
    StationCacheEntry &a = cache.Entry(1, d, 5);
    EXPECT_EQ(a.data, QByteArray(4, '\0'));
    a.data = "x";
    cache.Entry(2, d, 5);
    cache.Entry(1, m, 5);
    for (int i = 0; i < 1000; ++i)
        cache.Entry(9, d, i); // growth must not move earlier entries
    EXPECT_EQ(&cache.Entry(1, d, 5), &a);
    EXPECT_EQ(cache.Entry(1, d, 5).data, QByteArray("x"));
    EXPECT_EQ(cache.size(), 1003);
    EXPECT_EQ(cache.at(1).station, 2);
    EXPECT_EQ(cache.at(2).regType, QStringLiteral("M"));
    EXPECT_EQ(cache.Find(3, d, 5), nullptr);
    EXPECT_EQ(cache.size(), 1003);
}

} // namespace
