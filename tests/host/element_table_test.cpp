// The element table's one rule as a table: each row drives the table through what a line does
// (answers accepted, refused and repeated, given up, the line lost and back, writes from any
// front end, time passing) and names the quality and write state every front end must then
// show. The page's and MQTT's words for it come from the same view, so they cannot differ.

#include "host/mqtt/mqtt_payload.h"
#include "host/poll/element_table.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

constexpr Micros kS = 1000000;

Item MakeItem(const char *type, int start, int count)
{
    Item item;
    item.type = FindRegisterType(QLatin1String(type));
    item.start = start;
    item.count = count;
    item.station = 1;
    item.text = item.ElementName(0) + (count > 1 ? QStringLiteral(":%1").arg(count) : QString());
    return item;
}

struct Line
{
    ElementTable table;
    const RegisterType &d = *FindRegisterType(QLatin1String("D"));

    Line()
    {
        table.SetItems({ MakeItem("D", 100, 2) }, false);
        table.SetRule(0, 1000, 2, 0); // stale age 9 s: 3 x (2 + 1) x 1 s
    }
    void Read(Micros at, ElementChanges *changes = nullptr)
    {
        table.NoteRead(d, 1, 100, 2, { 7, 7 }, at - 1000, at, at / 1000, changes);
    }
    void Attempt(int code) { table.NoteAttempt(d, 1, 100, 2, code, 0, nullptr); }
};

struct Row
{
    const char *name;
    std::function<void(Line &)> steps;
    Micros at; // the moment the element is looked at
    Quality quality;
    bool writeOpen;
    PlcState plc;
};

} // namespace

TEST(ElementTable, OneRuleForEveryFrontEnd)
{
    const Item d100 = MakeItem("D", 100, 1);
    const std::vector<Row> rows = {
        { "never read", [](Line &) {}, 1 * kS, Quality::Bad, false, PlcState::Waiting },
        { "never read, the stale age passed", [](Line &) {}, 10 * kS, Quality::Bad, false,
          PlcState::NoAnswer },
        { "accepted", [](Line &l) { l.Read(1 * kS); }, 2 * kS, Quality::Good, false, PlcState::Ok },
        { "refused and being repeated: still within its age",
          [](Line &l) {
              l.Read(1 * kS);
              l.Attempt(0);
          },
          2 * kS, Quality::Good, false, PlcState::Ok },
        { "given up",
          [](Line &l) {
              l.Read(1 * kS);
              l.Attempt(41);
          },
          2 * kS, Quality::Stale, false, PlcState::Ok },
        { "given up, then read again",
          [](Line &l) {
              l.Read(1 * kS);
              l.Attempt(41);
              l.Read(3 * kS);
          },
          4 * kS, Quality::Good, false, PlcState::Ok },
        { "not read within the stale age", [](Line &l) { l.Read(1 * kS); }, 10 * kS + 1,
          Quality::Stale, false, PlcState::NoAnswer },
        { "line lost",
          [](Line &l) {
              l.Read(1 * kS);
              l.table.NoteLineLost(2 * kS, nullptr);
          },
          3 * kS, Quality::Stale, false, PlcState::LineLost },
        { "line back, not read since: stale until read",
          [](Line &l) {
              l.Read(1 * kS);
              l.table.NoteLineLost(2 * kS, nullptr);
              l.table.NoteLineBack(3 * kS, nullptr);
          },
          4 * kS, Quality::Stale, false, PlcState::Ok },
        { "its station does not answer",
          [](Line &l) {
              l.Read(1 * kS);
              l.table.SetSilentStations({ 1 }, 2 * kS, nullptr);
          },
          3 * kS, Quality::Stale, false, PlcState::Ok },
        { "its station answers again, not read since: stale until read",
          [](Line &l) {
              l.Read(1 * kS);
              l.table.SetSilentStations({ 1 }, 2 * kS, nullptr);
              l.table.SetSilentStations({}, 3 * kS, nullptr);
          },
          4 * kS, Quality::Stale, false, PlcState::Ok },
        { "its station answers again, then read",
          [](Line &l) {
              l.Read(1 * kS);
              l.table.SetSilentStations({ 1 }, 2 * kS, nullptr);
              l.table.SetSilentStations({}, 3 * kS, nullptr);
              l.Read(4 * kS);
          },
          5 * kS, Quality::Good, false, PlcState::Ok },
        { "a write in flight: the value read is good, but it may no longer be the PLC's",
          [d100](Line &l) {
              l.Read(1 * kS);
              l.table.NoteWriteQueued(d100);
          },
          2 * kS, Quality::Good, true, PlcState::Ok },
        { "a write settled: open until a read sent after it",
          [d100](Line &l) {
              l.Read(1 * kS);
              l.table.NoteWriteQueued(d100);
              l.table.NoteWriteSettled(d100, true, false, 2 * kS, nullptr);
          },
          2 * kS + 500, Quality::Good, true, PlcState::Ok },
        { "a write settled, then read",
          [d100](Line &l) {
              l.Read(1 * kS);
              l.table.NoteWriteQueued(d100);
              l.table.NoteWriteSettled(d100, false, false, 2 * kS, nullptr);
              l.Read(3 * kS);
          },
          4 * kS, Quality::Good, false, PlcState::Ok },
        { "a write refused or expired never reached the PLC: nothing open",
          [d100](Line &l) {
              l.Read(1 * kS);
              l.table.NoteWriteQueued(d100);
              l.table.NoteWriteSettled(d100, false, true, 2 * kS, nullptr);
          },
          2 * kS + 500, Quality::Good, false, PlcState::Ok },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Line line;
        row.steps(line);
        const ElementView v = line.table.View(0, row.at);
        EXPECT_EQ(v.quality, row.quality);
        EXPECT_EQ(v.writeOpen, row.writeOpen);
        EXPECT_EQ(line.table.Plc(row.at), row.plc);
        // What MQTT publishes of it carries the same word the page shows.
        const QJsonObject payload
            = QJsonDocument::fromJson(ItemPayload(v.value, v.read, v.quality, v.readMsUtc))
                  .object();
        EXPECT_EQ(payload.value(QStringLiteral("quality")).toString(),
                  QLatin1String(QualityName(v.quality)));
        EXPECT_EQ(payload.value(QStringLiteral("value")).isNull(), !v.read);
        // A value is only ever the one an answer carried.
        if (v.read) {
            EXPECT_EQ(v.value, 7u);
        }
    }
}

// The sweep tells each element once when it ages into stale, and the PLC's state when it
// changes; nothing more until something happens.
TEST(ElementTable, TheSweepTellsWhatAgedOnce)
{
    Line line;
    line.Read(1 * kS);
    ElementChanges changes;
    line.table.Sweep(5 * kS, &changes);
    EXPECT_TRUE(changes.indices.empty());
    changes = ElementChanges();
    line.table.Sweep(11 * kS, &changes);
    EXPECT_EQ(changes.indices, (std::vector<int> { 0, 1 }));
    EXPECT_TRUE(changes.plcChanged);
    EXPECT_EQ(changes.plc, PlcState::NoAnswer);
    changes = ElementChanges();
    line.table.Sweep(12 * kS, &changes);
    EXPECT_TRUE(changes.indices.empty());
    EXPECT_FALSE(changes.plcChanged);
    // The answer that ends it tells the elements and the PLC's state with it.
    changes = ElementChanges();
    line.Read(13 * kS, &changes);
    EXPECT_EQ(changes.indices, (std::vector<int> { 0, 1 }));
    EXPECT_TRUE(changes.plcChanged);
    EXPECT_EQ(changes.plc, PlcState::Ok);
}

// The stale age follows the rule: the configured one, or the larger of three clean scans (with
// the pause) and three give-ups' time; scans that gave something up do not stretch it.
TEST(ElementTable, StaleAge)
{
    ElementTable table;
    table.SetRule(0, 100, 1, 500);
    EXPECT_EQ(table.StaleAgeUs(), 600 * 1000); // 3 x 2 x 100 ms
    table.NoteScan(200 * 1000, false);
    EXPECT_EQ(table.StaleAgeUs(), 3 * (200 + 500) * 1000);
    table.NoteScan(60 * kS, true); // a scan of timeouts
    EXPECT_EQ(table.StaleAgeUs(), 3 * (200 + 500) * 1000);
    table.SetRule(1500, 100, 1, 500);
    EXPECT_EQ(table.StaleAgeUs(), 1500 * 1000);
}
