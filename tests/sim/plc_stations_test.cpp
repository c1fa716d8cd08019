#include "frame_rows.h"
#include "sim/memory_item.h"
#include "sim/plc_stations.h"

#include <gtest/gtest.h>

namespace {

// Each applied write as "STATION ELEMENT VALUE", the way the simulator's log shows it.
QStringList Written(PlcStations &bus)
{
    QStringList lines;
    for (const AppliedWrite &write : bus.TakeAppliedWrites())
        lines.append(QStringLiteral("%1 %2 %3")
                         .arg(write.station)
                         .arg(ElementName(write.element))
                         .arg(write.value));
    return lines;
}

class PlcStationsTest : public testing::Test
{
protected:
    PlcStations bus { { 1, 2, 31 } };
};

TEST_F(PlcStationsTest, EachStationAnswersFromItsOwnMemory)
{
    bus.Memory(1)->SetWord(QStringLiteral("D"), 0, 5);
    bus.Memory(31)->SetWord(QStringLiteral("D"), 0, 5);
    EXPECT_EQ(Text(bus.Answer(Wire(":010310000001EB"))), Text(Wire(":0103020005F5")));
    EXPECT_EQ(Text(bus.Answer(Wire(":020310000001EA"))), Text(Wire(":0203020000F9")));
    EXPECT_EQ(Text(bus.Answer(Wire(":1F0310000001CD"))), Text(Wire(":1F03020005D7")));
    // station 3 is not on the bus
    EXPECT_EQ(Text(bus.Answer(Wire(":030310000001E9"))), "");
    EXPECT_EQ(bus.Memory(3), nullptr);
    EXPECT_EQ(bus.Stations(), (QList<int> { 1, 2, 31 }));
}

TEST_F(PlcStationsTest, EveryStationExecutesABroadcastAndNoneAnswers)
{
    // D100 = 7 to station 0, then Y0..Y1 = on, off
    EXPECT_EQ(Text(bus.Answer(Wire(":00101064000102000772"))), "");
    EXPECT_EQ(Text(bus.Answer(Wire(":000F050000020101E8"))), "");
    for (int station : { 1, 2, 31 }) {
        EXPECT_EQ(bus.Memory(station)->Word(QStringLiteral("D"), 100), 7) << station;
        EXPECT_TRUE(bus.Memory(station)->Bit(QStringLiteral("Y"), 0)) << station;
    }
    EXPECT_EQ(
        Written(bus),
        (QStringList { QStringLiteral("1 D100 7"), QStringLiteral("2 D100 7"),
                       QStringLiteral("31 D100 7"), QStringLiteral("1 Y0 1"),
                       QStringLiteral("1 Y1 0"), QStringLiteral("2 Y0 1"), QStringLiteral("2 Y1 0"),
                       QStringLiteral("31 Y0 1"), QStringLiteral("31 Y1 0") }));
}

TEST_F(PlcStationsTest, AppliedWritesNameTheElementsAsOnThePlc)
{
    // X cannot be written, so nothing is applied
    EXPECT_EQ(Text(bus.Answer(Wire(":01050400FF00F7"))), Text(Wire(":01850278")));
    EXPECT_TRUE(Written(bus).isEmpty());
    // Y17 (element 15), M1536, C200 as a whole 32-bit value, and the high half of C201 alone
    bus.Answer(Wire(":0105050FFF00E7"));
    bus.Answer(Wire(":0105B000FF004B"));
    bus.Answer(Wire(":01100EC80003060001000200030A"));
    EXPECT_EQ(
        Written(bus),
        (QStringList { QStringLiteral("1 Y17 1"), QStringLiteral("1 M1536 1"),
                       QStringLiteral("1 32CV200 65538"), QStringLiteral("1 32CV201 196608") }));
}

TEST_F(PlcStationsTest, AFaultMeetsOnlyTheRequestItCameWith)
{
    bus.Memory(2)->SetWord(QStringLiteral("D"), 0, 5);
    EXPECT_EQ(Text(bus.Answer(Wire(":020310000001EA"), Fault::Always(FaultMode::BadLrc))),
              Text(Wire(":0203020005F5")));
    EXPECT_EQ(Text(bus.Answer(Wire(":020310000001EA"))), Text(Wire(":0203020005F4")));
    // a broadcast is never answered, spoilt or not; and the fault does not wait for the next
    EXPECT_EQ(Text(bus.Answer(Wire(":00101000000102000BD2"), Fault::Always(FaultMode::BadLrc))),
              "");
    EXPECT_EQ(Text(bus.Answer(Wire(":020310000001EA"))), Text(Wire(":020302000BEE")));
    EXPECT_EQ(Text(bus.Answer(Wire(":020310000001EA"), Fault::Always(FaultMode::Silent))), "");
}

} // namespace
