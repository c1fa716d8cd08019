// What the gateway makes of one Modbus TCP request (PlanRequest), and the answer it builds for
// a read (ReadAnswer), as tables of PDUs: the PLC's own map, the counter pairs, unit ids,
// read-only and the runs of a multiple write.

#include "host/gateway/gateway_plan.h"

#include <gtest/gtest.h>

#include <QStringList>

namespace {

QByteArray Hex(const char *hex)
{
    return QByteArray::fromHex(hex);
}

struct PlanRow
{
    const char *name;
    const char *pdu; // hex: function and body
    int unit;
    PlanContext context;
    GatewayPlan::Kind kind;
    const char *answer; // Answer: the exception PDU, hex
    const char *item; // Read and Write: the item the request names
    const char *writes; // Write: "ITEM=VALUE" runs, space-separated
    int firstHalf; // counter pairs: 1 when the request starts at a low half
};

constexpr PlanContext kLine {};
constexpr PlanContext kReadOnly { true, false, 1 };
constexpr PlanContext kStations { false, true, 1 };

const PlanRow kPlanRows[] = {
    // The PLC's own map.
    { "03_D0_10", "031000000a", 1, kLine, GatewayPlan::Read, "", "D0:10", "", 0 },
    { "03_across_D4096", "031fff0002", 1, kLine, GatewayPlan::Answer, "8302", "", "", 0 },
    { "03_quantity_0", "0310000000", 1, kLine, GatewayPlan::Answer, "8303", "", "", 0 },
    { "03_short", "031000", 1, kLine, GatewayPlan::Answer, "8303", "", "", 0 },
    { "04_unknown", "0410000001", 1, kLine, GatewayPlan::Answer, "8401", "", "", 0 },
    { "05_X0", "050400ff00", 1, kLine, GatewayPlan::Answer, "8502", "", "", 0 },
    { "0F_M0_101",
      "0f0800000301"
      "05",
      1, kLine, GatewayPlan::Write, "", "M0:3", "M0=1 M1=0 M2=1", 0 },
    { "10_D100_5_5_6",
      "1010640003"
      "06"
      "000500050006",
      1, kLine, GatewayPlan::Write, "", "D100:3", "D100:2=5 D102=6", 0 },
    // 32-bit counters in the PLC's form: a quantity of counters, four data bytes each.
    { "03_C200_plc_2", "030ec80002", 1, kLine, GatewayPlan::Read, "", "32CV200:2", "", 0 },
    { "03_C200_plc_62", "030ec8003e", 1, kLine, GatewayPlan::Answer, "8302", "", "", 0 },
    { "03_C200_plc_63", "030ec8003f", 1, kLine, GatewayPlan::Answer, "8303", "", "", 0 },
    { "06_C200_plc", "060ec80005", 1, kLine, GatewayPlan::Answer, "8604", "", "", 0 },
    { "10_C200_plc_3",
      "100ec80003"
      "06"
      "000100020003",
      1, kLine, GatewayPlan::Answer, "9004", "", "", 0 },
    { "10_C200_plc_2",
      "100ec80004"
      "08"
      "0001117000011170",
      1, kLine, GatewayPlan::Write, "", "32CV200:2", "32CV200:2=70000", 0 },
    // The counter pairs: every register 16 bits, counter c at 0x0F00 + 2(c - 200).
    { "03_pairs_C200_high", "030f000001", 1, kLine, GatewayPlan::Read, "", "32CV200", "", 0 },
    { "03_pairs_C200_low", "030f010001", 1, kLine, GatewayPlan::Read, "", "32CV200", "", 1 },
    { "03_pairs_C200_low_C201_high", "030f010002", 1, kLine, GatewayPlan::Read, "", "32CV200:2", "",
      1 },
    { "03_pairs_C235", "030f460002", 1, kLine, GatewayPlan::Read, "", "32CV235", "", 0 },
    { "03_pairs_C255", "030f6e0002", 1, kLine, GatewayPlan::Read, "", "32CV255", "", 0 },
    { "03_pairs_all_112", "030f000070", 1, kLine, GatewayPlan::Read, "", "32CV200:56", "", 0 },
    { "03_pairs_past_C255", "030f6f0002", 1, kLine, GatewayPlan::Answer, "8302", "", "", 0 },
    { "03_pairs_after_the_end", "030f700001", 1, kLine, GatewayPlan::Answer, "8302", "", "", 0 },
    { "03_pairs_quantity_126", "030f00007e", 1, kLine, GatewayPlan::Answer, "8303", "", "", 0 },
    { "03_pairs_quantity_0", "030f000000", 1, kLine, GatewayPlan::Answer, "8303", "", "", 0 },
    { "06_pairs_half", "060f000005", 1, kLine, GatewayPlan::Answer, "8604", "", "", 0 },
    { "10_pairs_C200",
      "100f000002"
      "04"
      "00011170",
      1, kLine, GatewayPlan::Write, "", "32CV200", "32CV200=70000", 0 },
    { "10_pairs_C235_C236",
      "100f460004"
      "08"
      "ffffffff00000000",
      1, kLine, GatewayPlan::Write, "", "32CV235:2", "32CV235=4294967295 32CV236=0", 0 },
    { "10_pairs_C255",
      "100f6e0002"
      "04"
      "12345678",
      1, kLine, GatewayPlan::Write, "", "32CV255", "32CV255=305419896", 0 },
    { "10_pairs_from_low_half",
      "100f010002"
      "04"
      "00011170",
      1, kLine, GatewayPlan::Answer, "9004", "", "", 0 },
    { "10_pairs_odd_quantity",
      "100f000003"
      "06"
      "000100020003",
      1, kLine, GatewayPlan::Answer, "9004", "", "", 0 },
    { "10_pairs_past_C255",
      "100f6e0004"
      "08"
      "0000000100000002",
      1, kLine, GatewayPlan::Answer, "9002", "", "", 0 },
    { "10_pairs_byte_count_2",
      "100f000002"
      "02"
      "0001",
      1, kLine, GatewayPlan::Answer, "9003", "", "", 0 },
    // Bits have no pairs: 0x0F00 names nothing for 01.
    { "01_at_pairs", "010f000001", 1, kLine, GatewayPlan::Answer, "8102", "", "", 0 },
    // Unit ids, broadcasts, read-only.
    { "unit_7_single_station", "0310000001", 7, kLine, GatewayPlan::Answer, "830a", "", "", 0 },
    { "unit_248", "0310000001", 248, kStations, GatewayPlan::Answer, "830a", "", "", 0 },
    { "unit_7_stations", "0310000001", 7, kStations, GatewayPlan::Read, "", "7/D0", "", 0 },
    { "unit_0_read", "0310000001", 0, kLine, GatewayPlan::Silent, "", "", "", 0 },
    { "unit_0_write", "0610000005", 0, kLine, GatewayPlan::Write, "", "D0", "D0=5", 0 },
    { "unit_0_bad_write",
      "0610000005"
      "00",
      0, kLine, GatewayPlan::Silent, "", "", "", 0 },
    { "read_only_write", "0610000005", 1, kReadOnly, GatewayPlan::Answer, "8601", "", "", 0 },
    { "read_only_pairs_write",
      "100f000002"
      "04"
      "00011170",
      1, kReadOnly, GatewayPlan::Answer, "9001", "", "", 0 },
    { "read_only_broadcast", "0610000005", 0, kReadOnly, GatewayPlan::Silent, "", "", "", 0 },
    { "read_only_read", "0310000001", 1, kReadOnly, GatewayPlan::Read, "", "D0", "", 0 },
};

class PlanTable : public ::testing::TestWithParam<PlanRow>
{
};

TEST_P(PlanTable, PlansTheRequest)
{
    const PlanRow &row = GetParam();
    const GatewayPlan plan
        = PlanRequest(row.context, static_cast<std::uint8_t>(row.unit), Hex(row.pdu));
    ASSERT_EQ(plan.kind, row.kind);
    if (row.kind == GatewayPlan::Answer) {
        EXPECT_EQ(plan.answer.toHex(), QByteArray(row.answer));
    }
    if (row.kind == GatewayPlan::Read || row.kind == GatewayPlan::Write) {
        EXPECT_EQ(plan.item.text, QString::fromLatin1(row.item));
        EXPECT_EQ(plan.request.firstHalf, row.firstHalf);
        EXPECT_EQ(plan.broadcast, row.unit == 0);
    }
    QStringList writes;
    for (const WriteRequest &w : plan.writes)
        writes << w.item.text + QLatin1Char('=') + QString::number(w.value);
    EXPECT_EQ(writes.join(QLatin1Char(' ')), QString::fromLatin1(row.writes));
}

INSTANTIATE_TEST_SUITE_P(Gateway, PlanTable, ::testing::ValuesIn(kPlanRows),
                         [](const ::testing::TestParamInfo<PlanRow> &row) {
                             return std::string(row.param.name);
                         });

struct AnswerRow
{
    const char *name;
    const char *pdu;
    QVector<std::uint32_t> values; // one per element the plan names
    const char *answer;
};

const AnswerRow kAnswerRows[] = {
    { "D0_2",
      "0310000002",
      { 11, 0xFFFF },
      "030400"
      "0bffff" },
    { "C200_plc_2",
      "030ec80002",
      { 70000, 0x12345678 },
      "030800011170"
      "12345678" },
    { "pairs_C200", "030f000002", { 70000 }, "030400011170" },
    { "pairs_C200_high", "030f000001", { 70000 }, "03020001" },
    { "pairs_C200_low", "030f010001", { 70000 }, "03021170" },
    { "pairs_low_then_high", "030f010002", { 70000, 0x12345678 }, "030411701234" },
    { "pairs_C235_C236_low", "030f460003", { 0xAABBCCDD, 0x01020304 }, "0306aabbccdd0102" },
    { "M0_9", "0108000009", { 1, 0, 0, 0, 0, 0, 0, 1, 1 }, "01028101" },
};

class AnswerTable : public ::testing::TestWithParam<AnswerRow>
{
};

TEST_P(AnswerTable, AnswersTheRead)
{
    const AnswerRow &row = GetParam();
    const GatewayPlan plan = PlanRequest(kLine, 1, Hex(row.pdu));
    ASSERT_EQ(plan.kind, GatewayPlan::Read);
    ASSERT_EQ(plan.item.count, row.values.size());
    EXPECT_EQ(ReadAnswer(plan.request, row.values).toHex(), QByteArray(row.answer));
}

INSTANTIATE_TEST_SUITE_P(Gateway, AnswerTable, ::testing::ValuesIn(kAnswerRows),
                         [](const ::testing::TestParamInfo<AnswerRow> &row) {
                             return std::string(row.param.name);
                         });

// The simulated PLC itself has no pairs: its own rule refuses them as an address.
TEST(PduView, ThePlcHasNoCounterPairs)
{
    PduRequest request;
    EXPECT_EQ(CheckPdu(kReadHoldingRegisters, Hex("0f000002"), &request),
              kExceptionIllegalDataAddress);
    EXPECT_EQ(CheckPdu(kReadHoldingRegisters, Hex("0f000002"), &request, PduView::Gateway), 0);
    EXPECT_TRUE(request.pairs);
    EXPECT_EQ(request.elements, 1);
}

} // namespace
