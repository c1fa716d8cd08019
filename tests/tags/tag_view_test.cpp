// Tags over the session's element table: where each tag's elements are, the tags a change
// touches, and a tag's reading with the worst quality and the oldest time of its elements.

#include "host/poll/tag_view.h"

#include <gtest/gtest.h>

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

Tag MakeTag(TagType type, const Item &item)
{
    Tag t;
    t.name = QStringLiteral("t");
    t.item = item;
    t.type = type;
    ScaledRange(t, &t.min, &t.max);
    return t;
}

TEST(TagView, ATagReadsAsItsElementsDoWorstQualityOldestTime)
{
    const RegisterType &D = *FindRegisterType(QStringLiteral("D"));
    ElementTable table;
    table.SetRule(1000, 1000, 2, 0); // stale after 1 s
    const auto layout = table.SetItems({ MakeItem("D", 100), MakeItem("D", 200, 2) }, false);
    Tag bit = MakeTag(TagType::Bool, MakeItem("D", 100));
    bit.bit = 3;
    const QList<Tag> tags = { MakeTag(TagType::Float32, MakeItem("D", 200, 2)), bit,
                              MakeTag(TagType::Uint16, MakeItem("D", 300)) };
    const TagMap map(*layout, tags, false);
    EXPECT_EQ(map.Generation(), layout->generation);
    EXPECT_EQ(map.ElementsOf(0), (std::vector<int> { 1, 2 }));
    EXPECT_EQ(map.ElementsOf(1), (std::vector<int> { 0 }));
    EXPECT_EQ(map.ElementsOf(2), (std::vector<int> { -1 })); // not polled
    EXPECT_EQ(map.TagsOf({ 2 }), (std::vector<int> { 0 }));
    EXPECT_EQ(map.TagsOf({ 0, 1, 2 }), (std::vector<int> { 0, 1 }));

    TagReading r = ReadTag(table, map, 0, tags[0], 0);
    EXPECT_FALSE(r.value.valid);
    EXPECT_EQ(r.quality, Quality::Bad);
    ElementChanges changes;
    // The low word read first, at 0; then both, the high one's read later.
    table.NoteRead(D, 1, 200, 1, { 0x0000 }, 0, 0, 1000, &changes);
    r = ReadTag(table, map, 0, tags[0], 10);
    EXPECT_FALSE(r.value.valid); // D201 never read
    EXPECT_EQ(r.quality, Quality::Bad);
    table.NoteRead(D, 1, 201, 1, { 0x4148 }, 500000, 500000, 1500, &changes);
    r = ReadTag(table, map, 0, tags[0], 600000);
    ASSERT_TRUE(r.value.valid);
    EXPECT_EQ(r.value.value, 12.5);
    EXPECT_EQ(r.quality, Quality::Good);
    EXPECT_EQ(r.readMsUtc, 1000); // the older of the two
    EXPECT_EQ(r.ageUs, 600000);
    // D200 is now older than the stale age, D201 not: the tag is stale.
    r = ReadTag(table, map, 0, tags[0], 1200000);
    EXPECT_EQ(r.quality, Quality::Stale);
    EXPECT_EQ(r.value.value, 12.5);

    table.NoteRead(D, 1, 100, 1, { 0x0008 }, 0, 0, 2000, &changes);
    r = ReadTag(table, map, 1, tags[1], 10);
    EXPECT_EQ(r.value.value, 1);
    EXPECT_EQ(ReadTag(table, map, 2, tags[2], 10).quality, Quality::Bad);
}

} // namespace
