// The tags at run time, as tables: the runs of elements the poll list reads, the split into the
// cyclic list and the groups read on their interval, the schedule of those reads, the deadband
// filter, a tag's write request and its JSON.

#include "host/tags/tag_index.h"
#include "host/tags/tag_json.h"
#include "host/tags/tag_publish.h"
#include "host/tags/tag_rates.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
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
    item.text = count == 1 ? item.ElementName(0)
                           : QStringLiteral("%1:%2").arg(item.ElementName(0)).arg(count);
    return item;
}

Tag MakeTag(const char *name, TagType type, const Item &item, int intervalMs = 0)
{
    Tag t;
    t.name = QLatin1String(name);
    t.address = item.ElementName(0);
    t.item = item;
    t.type = type;
    t.intervalMs = intervalMs;
    ScaledRange(t, &t.min, &t.max);
    return t;
}

QStringList Texts(const QList<Item> &items)
{
    QStringList out;
    for (const Item &item : items)
        out << item.text;
    return out;
}

const RegisterType &D = *FindRegisterType(QStringLiteral("D"));
const RegisterType &M = *FindRegisterType(QStringLiteral("M"));

TEST(ElementRuns, AdjacentElementsJoinButNeverAcrossABoundary)
{
    const auto ref = [](const RegisterType &type, int element, int station = 1) {
        return ElementRef { station, &type, element, station != 1 };
    };
    const struct
    {
        const char *what;
        std::vector<ElementRef> elements;
        QStringList runs;
    } cases[] = {
        { "one", { ref(D, 5) }, { "D5" } },
        { "adjacent, unsorted, twice", { ref(D, 7), ref(D, 5), ref(D, 6), ref(D, 6) }, { "D5:3" } },
        { "a gap", { ref(D, 5), ref(D, 7) }, { "D5", "D7" } },
        { "across D4096",
          { ref(D, 4094), ref(D, 4095), ref(D, 4096), ref(D, 4097) },
          { "D4094:2", "D4096:2" } },
        { "across M1536", { ref(M, 1535), ref(M, 1536) }, { "M1535", "M1536" } },
        { "types apart", { ref(M, 5), ref(D, 5), ref(D, 6) }, { "M5", "D5:2" } },
        { "stations apart", { ref(D, 5), ref(D, 6, 2) }, { "D5", "2/D6" } },
        { "at most 100",
          [&] {
              std::vector<ElementRef> v;
              for (int e = 0; e < 250; ++e)
                  v.push_back(ref(D, e));
              return v;
          }(),
          { "D0:100", "D100:100", "D200:50" } },
    };
    for (const auto &c : cases)
        EXPECT_EQ(Texts(ElementRuns(c.elements)), c.runs) << c.what;
}

TEST(PollRates, SlowTagsLeaveTheCyclicListForTheirOwnInterval)
{
    const QList<Item> items = { MakeItem("D", 0, 4) };
    const QList<Tag> tags = {
        MakeTag("fast", TagType::Uint16, MakeItem("D", 10)),
        MakeTag("slow", TagType::Float32, MakeItem("D", 20, 2), 2000),
        MakeTag("slower", TagType::Uint16, MakeItem("D", 22), 5000),
        MakeTag("slow_on_items", TagType::Uint16, MakeItem("D", 2), 2000), // read every scan
        MakeTag("slow_and_fast", TagType::Uint16, MakeItem("D", 10), 5000), // with "fast"
        MakeTag("two_rates", TagType::Uint16, MakeItem("D", 30), 5000),
        MakeTag("two_rates_b", TagType::Uint16, MakeItem("D", 30), 2000), // the faster wins
    };
    const RatePlan plan = PlanPollRates(tags, items);
    EXPECT_EQ(Texts(plan.cyclic), QStringList({ "D0:4", "D10" }));
    ASSERT_EQ(plan.groups.size(), 2);
    EXPECT_EQ(plan.groups[0].intervalMs, 2000);
    EXPECT_EQ(Texts(plan.groups[0].items), QStringList({ "D20:2", "D30" }));
    EXPECT_EQ(plan.groups[1].intervalMs, 5000);
    EXPECT_EQ(Texts(plan.groups[1].items), QStringList({ "D22" }));
}

TEST(RateSchedule, EachGroupOnItsIntervalOneReadAtATime)
{
    RateSchedule s({ { 2000, {} }, { 5000, {} } }, 0);
    // The first read sets the phase, however late the reading starts.
    {
        RateSchedule late({ { 2000, {} } }, 0);
        EXPECT_EQ(late.TakeDue(300), std::vector<int> { 0 });
        late.Settled(0);
        EXPECT_EQ(late.UntilNextMs(300), 2000);
    }
    EXPECT_EQ(s.TakeDue(0), (std::vector<int> { 0, 1 }));
    EXPECT_EQ(s.TakeDue(10), std::vector<int> {}); // both out
    EXPECT_EQ(s.UntilNextMs(10), -1);
    s.Settled(0);
    EXPECT_EQ(s.UntilNextMs(100), 1900);
    EXPECT_EQ(s.TakeDue(1999), std::vector<int> {});
    EXPECT_EQ(s.TakeDue(2000), std::vector<int> { 0 });
    s.Settled(0);
    s.Settled(1);
    // Taken a little late, the phase is kept: due at 4000, not 4050 + 2000.
    EXPECT_EQ(s.TakeDue(4050), std::vector<int> { 0 });
    s.Settled(0);
    EXPECT_EQ(s.UntilNextMs(4100), 900); // group 1 at 5000
    EXPECT_EQ(s.TakeDue(6000), (std::vector<int> { 0, 1 }));
    // A read slower than its interval: due again as soon as it settles, no pile-up after.
    s.Settled(0);
    EXPECT_EQ(s.TakeDue(20000), std::vector<int> { 0 });
    s.Settled(0);
    EXPECT_EQ(s.TakeDue(20001), std::vector<int> {});
    EXPECT_EQ(s.UntilNextMs(20001), 1999);
}

TEST(TagJson, SamplesCarryValueUnitQualityTimeAndRaw)
{
    Tag level = MakeTag("tank_level", TagType::Uint16, MakeItem("D", 200));
    level.scale = *TagScale::FromPoints(0, 4000, 0, 250);
    level.unit = QStringLiteral("l");
    const TagValue v = DecodeTag(level, QVector<std::uint32_t> { 200 });
    const QJsonObject o = TagSampleJson(level, v, QStringLiteral("good"), QStringLiteral("t"));
    EXPECT_EQ(QJsonDocument(o).toJson(QJsonDocument::Compact),
              QByteArray(R"({"quality":"good","raw":200,"ts":"t","unit":"l","value":12.5})"));
    const Tag coil = MakeTag("pump", TagType::Bool, MakeItem("M", 0));
    EXPECT_EQ(TagValueJson(coil, DecodeTag(coil, QVector<std::uint32_t> { 1 })), QJsonValue(true));
    const Tag f = MakeTag("f", TagType::Float32, MakeItem("D", 0, 2));
    const TagValue nan = DecodeTag(f, QVector<std::uint32_t> { 0x0000, 0x7FC0 });
    EXPECT_TRUE(TagValueJson(f, nan).isNull());
    EXPECT_TRUE(TagValueJson(f, TagValue()).isNull()); // never read
    const QJsonObject config = TagConfigJson(level);
    EXPECT_EQ(config.value(QStringLiteral("type")).toString(), QStringLiteral("uint16"));
    EXPECT_EQ(config.value(QStringLiteral("scale")).toObject().value(QStringLiteral("gain")),
              QJsonValue(0.0625));
    EXPECT_FALSE(config.contains(QStringLiteral("wordOrder")));
    EXPECT_TRUE(TagConfigJson(f).contains(QStringLiteral("wordOrder")));
}

TEST(TagJson, UnitsImplyHomeAssistantDeviceClasses)
{
    const struct
    {
        const char *unit, *deviceClass;
    } cases[] = { { "°C", "temperature" },
                  { "L", "volume" },
                  { "l", "" },
                  { "bar", "pressure" },
                  { "kWh", "energy" },
                  { "V", "voltage" },
                  { "m³/h", "volume_flow_rate" },
                  { "rpm", "" },
                  { "", "" },
                  { "%", "" } };
    for (const auto &c : cases)
        EXPECT_EQ(DeviceClassOfUnit(QString::fromUtf8(c.unit)), QLatin1String(c.deviceClass))
            << c.unit;
}

TEST(PublishFilter, DeadbandFromTheValueLastPublishedQualityAlways)
{
    Tag level = MakeTag("level", TagType::Float32, MakeItem("D", 0, 2));
    level.deadband = 0.5;
    PublishFilter filter(1);
    const auto reading = [](double v) {
        TagValue t;
        t.valid = true;
        t.value = v;
        return t;
    };
    const struct
    {
        double value;
        int quality;
        bool publish;
    } steps[] = {
        { 10.0, 0, true }, // first
        { 10.3, 0, false }, { 10.5, 0, false }, // within 0.5 of 10.0
        { 10.6, 0, true }, // the drift added up
        { 10.6, 1, true }, // stale now: quality always
        { 10.6, 1, false }, { 10.0, 1, true },  { 9.6, 1, false },
    };
    for (const auto &s : steps)
        EXPECT_EQ(filter.Offer(level, 0, reading(s.value), s.quality), s.publish)
            << s.value << " q" << s.quality;
    EXPECT_TRUE(filter.Offer(level, 0, TagValue(), 2)); // never read
    filter.ForgetAll(); // the heartbeat
    EXPECT_TRUE(filter.Offer(level, 0, reading(9.6), 1));
    EXPECT_FALSE(filter.Offer(level, 0, reading(9.6), 1));
    filter.Forget(0);
    EXPECT_TRUE(filter.Offer(level, 0, reading(9.6), 1));
}

TEST(TagWrite, GoesAsOneRequestOfTheTagsRegisters)
{
    Tag level = MakeTag("tank_level", TagType::Float32, MakeItem("D", 200, 2));
    level.unit = QStringLiteral("l");
    TagWrite write;
    QString error;
    ASSERT_TRUE(EncodeTagWrite(level, 12.5, &write, &error));
    const WriteRequest w = ToWriteRequest(level, write);
    EXPECT_EQ(w.item.start, 200);
    EXPECT_EQ(w.item.count, 2);
    EXPECT_EQ(w.ElementValues(), (QVector<std::uint32_t> { 0x0000, 0x4148 }));
    EXPECT_EQ(w.item.text, QStringLiteral("tank_level"));
    EXPECT_EQ(w.valueText, QStringLiteral("12.5 l"));
    WriteRequest plain;
    plain.item = MakeItem("D", 0, 3);
    plain.value = 7;
    EXPECT_EQ(plain.ElementValues(), (QVector<std::uint32_t> { 7, 7, 7 }));
}

} // namespace
