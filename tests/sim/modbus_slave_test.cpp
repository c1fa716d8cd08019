#include "frame_rows.h"
#include "protocol/encoding.h"
#include "sim/modbus_slave.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Station 1 with a few known values in every device.
void FillKnownMemory(DvpMemory &memory)
{
    const auto bit = [&memory](const char *type, int element) {
        ASSERT_TRUE(memory.SetBit(QLatin1String(type), element, true));
    };
    const auto word = [&memory](const char *type, int element, std::uint16_t value) {
        ASSERT_TRUE(memory.SetWord(QLatin1String(type), element, value));
    };
    bit("Y", 0);
    bit("Y", 2);
    bit("X", 16);
    bit("X", 23);
    bit("X", 24);
    bit("M", 1000);
    bit("M", 1535);
    bit("M", 1536);
    bit("M", 1551);
    bit("S", 3);
    bit("S", 9);
    bit("T", 1);
    bit("C", 7);
    word("D", 0, 5);
    word("D", 100, 10);
    word("D", 101, 11);
    word("D", 102, 12);
    word("D", 103, 9);
    word("D", 4095, 0x0FFF);
    word("D", 4096, 0x1000);
    word("D", 4097, 0x2000);
    word("D", 9999, 0xBEEF);
    word("TV", 0, 0x1234);
    word("TV", 1, 0xABCD);
    word("CV", 0, 7);
    word("CV", 199, 0x63);
    ASSERT_TRUE(memory.SetCounter32(200, 0x00010002));
    ASSERT_TRUE(memory.SetCounter32(201, 0x12345678));
    ASSERT_TRUE(memory.SetCounter32(202, 0x11112222));
    ASSERT_TRUE(memory.SetCounter32(255, 0x0000FFFF));
}

// What a device holds at an element: 0 or 1 for bits, the word or the 32-bit counter value.
std::uint32_t ValueAt(const DvpMemory &memory, const char *type, int element)
{
    const RegisterType *row = FindRegisterType(QLatin1String(type));
    if (row->kind == RegKind::Counter32)
        return memory.Counter32(element);
    if (IsBitType(*row))
        return memory.Bit(*row, element);
    return memory.Word(*row, element);
}

struct Expect
{
    const char *type;
    int element;
    std::uint32_t value;
};

struct ExchangeRow
{
    const char *request;
    const char *reply;
    std::vector<Expect> after = {}; // memory after the request
};

std::string RequestName(const testing::TestParamInfo<ExchangeRow> &info)
{
    return FrameName(info.param.request);
}

class SlaveExchange : public testing::TestWithParam<ExchangeRow>
{
protected:
    void SetUp() override { FillKnownMemory(memory); }

    void ExpectExchange()
    {
        const ExchangeRow &row = GetParam();
        EXPECT_EQ(Text(slave.Answer(Wire(row.request))), Text(Wire(row.reply)));
        for (const Expect &e : row.after)
            EXPECT_EQ(ValueAt(memory, e.type, e.element), e.value) << e.type << e.element;
    }

    DvpMemory memory;
    ModbusAsciiSlave slave { 1, memory };
};

class ReadReply : public SlaveExchange
{
};

TEST_P(ReadReply, AnswersFromMemory)
{
    ExpectExchange();
}

INSTANTIATE_TEST_SUITE_P(
    Reads, ReadReply,
    testing::Values(
        // D100..D102 = 10, 11, 12
        ExchangeRow { ":01031064000385", ":010306000A000B000CD5" },
        ExchangeRow { ":01031064000187", ":010302000AF0" },
        // X20, X27 and X30 on: the first bit is the lowest bit of the first byte
        ExchangeRow { ":010204100010D9", ":010202810179" },
        ExchangeRow { ":010105000008F1", ":01010105F8" },
        // M1535 is the last bit below the boundary, M1536 the first above it
        ExchangeRow { ":01010DF80008F1", ":010101807D" },
        ExchangeRow { ":0101B00000103E", ":01010201807B" },
        ExchangeRow { ":010100000008F6", ":01010108F5" },
        // 10 bits: S9 lands in bit 1 of a second byte whose other bits are 0
        ExchangeRow { ":01010000000AF4", ":0101020802F2" },
        ExchangeRow { ":010106000008F0", ":01010102FB" },
        ExchangeRow { ":01010E000008E8", ":010101807D" },
        ExchangeRow { ":010306000002F4", ":0103041234ABCD3A" },
        // 02 reads every bit device, as the PLC's protocol table has it: Y, M on both sides of
        // M1536, S, T and C give what 01 gives
        ExchangeRow { ":010205000008F0", ":01020105F7" },
        ExchangeRow { ":01020DF80008F0", ":010201807C" },
        ExchangeRow { ":0102B00000103D", ":01020201807A" },
        ExchangeRow { ":010200000008F5", ":01020108F4" },
        ExchangeRow { ":010206000008EF", ":01020102FA" },
        ExchangeRow { ":01020E000008E7", ":010201807C" },
        ExchangeRow { ":01030E000001ED", ":0103020007F3" },
        ExchangeRow { ":01030EC7000126", ":010302006397" },
        ExchangeRow { ":01031FFF0001DD", ":0103020FFFEC" },
        ExchangeRow { ":0103900000026A", ":01030410002000C8" },
        ExchangeRow { ":0103A70F000145", ":010302BEEF4D" },
        // C200 = 0x00010002, C201 = 0x12345678: four bytes per counter, high half first
        ExchangeRow { ":01030EC8000224", ":0103080001000212345678DD" },
        ExchangeRow { ":01030EFF0001EE", ":0103040000FFFFFA" }),
    RequestName);

class WriteReply : public SlaveExchange
{
};

TEST_P(WriteReply, StoresAndEchoes)
{
    ExpectExchange();
}

INSTANTIATE_TEST_SUITE_P(
    Writes, WriteReply,
    testing::Values(
        ExchangeRow { ":01050501FF00F5", ":01050501FF00F5", { { "Y", 1, 1 }, { "Y", 0, 1 } } },
        ExchangeRow { ":010505020000F3", ":010505020000F3", { { "Y", 2, 0 } } },
        ExchangeRow { ":01050BE8000007", ":01050BE8000007", { { "M", 1000, 0 } } },
        ExchangeRow { ":0105B1D0FF007A", ":0105B1D0FF007A", { { "M", 2000, 1 } } },
        ExchangeRow { ":010503FFFF00F9", ":010503FFFF00F9", { { "S", 1023, 1 } } },
        ExchangeRow { ":01050605FF00F0", ":01050605FF00F0", { { "T", 5, 1 }, { "TV", 5, 0 } } },
        ExchangeRow {
            ":01050EFFFF00EE", ":01050EFFFF00EE", { { "C", 255, 1 }, { "32CV", 255, 0xFFFF } } },
        // 16 answers with address and quantity
        ExchangeRow { ":01101000000102123496", ":011010000001DE", { { "D", 0, 0x1234 } } },
        ExchangeRow { ":011010640003060001000200036C",
                      ":01101064000378",
                      { { "D", 100, 1 }, { "D", 101, 2 }, { "D", 102, 3 }, { "D", 103, 9 } } },
        ExchangeRow { ":0110900000020400330044E2",
                      ":0110900000025D",
                      { { "D", 4095, 0x0FFF }, { "D", 4096, 0x33 }, { "D", 4097, 0x44 } } },
        ExchangeRow { ":0110A70F000102BEEF89", ":0110A70F000138", { { "D", 9999, 0xBEEF } } },
        ExchangeRow { ":011006FF0001020102E4",
                      ":011006FF0001E9",
                      { { "TV", 255, 0x0102 }, { "T", 255, 0 } } },
        ExchangeRow { ":01100EC7000102FFFF19",
                      ":01100EC7000119",
                      { { "CV", 199, 0xFFFF }, { "32CV", 200, 0x00010002 } } },
        // Register 2j is the high half of counter start + j, register 2j + 1 its low half
        ExchangeRow { ":01100EC800020423450001AA",
                      ":01100EC8000217",
                      { { "32CV", 200, 0x23450001 }, { "32CV", 201, 0x12345678 } } },
        ExchangeRow { ":01100EC8000408000100020003000403",
                      ":01100EC8000415",
                      { { "32CV", 200, 0x00010002 },
                        { "32CV", 201, 0x00030004 },
                        { "32CV", 202, 0x11112222 } } },
        // An odd last register sets the high half of its counter and keeps the low half
        ExchangeRow { ":01100EC9000306AAAABBBBCCCCAD",
                      ":01100EC9000315",
                      { { "32CV", 201, 0xAAAABBBB }, { "32CV", 202, 0xCCCC2222 } } },
        ExchangeRow { ":01100EFF000102123499", ":01100EFF0001E1", { { "32CV", 255, 0x1234FFFF } } },
        ExchangeRow {
            ":01100EFF00020400010002D9", ":01100EFF0002E0", { { "32CV", 255, 0x00010002 } } },
        // 06 answers with the request itself
        ExchangeRow {
            ":0106106412343F", ":0106106412343F", { { "D", 100, 0x1234 }, { "D", 101, 11 } } },
        ExchangeRow {
            ":010606050102EB", ":010606050102EB", { { "TV", 5, 0x0102 }, { "T", 5, 0 } } },
        ExchangeRow {
            ":01069000004227", ":01069000004227", { { "D", 4096, 0x42 }, { "D", 4095, 0x0FFF } } },
        ExchangeRow { ":01060EC7ABCDAC", ":01060EC7ABCDAC", { { "CV", 199, 0xABCD } } },
        // one register on a 32-bit counter is its high half, as with 16
        ExchangeRow { ":01060EC800051E", ":01060EC800051E", { { "32CV", 200, 0x00050002 } } },
        // 15: the first coil is the lowest bit of the first byte; answered with address and
        // quantity
        ExchangeRow {
            ":010F0500000A02FF01DF",
            ":010F0500000AE1",
            { { "Y", 0, 1 }, { "Y", 7, 1 }, { "Y", 8, 1 }, { "Y", 9, 0 }, { "Y", 10, 0 } } },
        ExchangeRow { ":010F0DF8000801AA38",
                      ":010F0DF80008E3",
                      { { "M", 1528, 0 }, { "M", 1529, 1 }, { "M", 1535, 1 }, { "M", 1536, 1 } } },
        ExchangeRow { ":010FB0000003010537",
                      ":010FB00000033D",
                      { { "M", 1536, 1 }, { "M", 1537, 0 }, { "M", 1538, 1 } } },
        ExchangeRow { ":010F0E0000010101DF", ":010F0E000001E1", { { "C", 0, 1 } } }),
    RequestName);

class ExceptionReply : public SlaveExchange
{
};

TEST_P(ExceptionReply, RefusesAndChangesNothing)
{
    ExpectExchange();
}

INSTANTIATE_TEST_SUITE_P(
    Exceptions, ExceptionReply,
    testing::Values(
        // 01 illegal function
        ExchangeRow { ":010410000001EA", ":0184017A" },
        ExchangeRow { ":010810000001E6", ":01880176" },
        ExchangeRow { ":011605000001E3", ":01960168" },
        // 03 illegal data value: quantities
        ExchangeRow { ":010105000000F9", ":0181037B" },
        ExchangeRow { ":0101080007D11E", ":0181037B" },
        ExchangeRow { ":010310000000EC", ":01830379" },
        ExchangeRow { ":01031000007E6E", ":01830379" },
        ExchangeRow { ":01101000000000DF", ":0190036C" },
        // 32-bit counters carry four data bytes each: 62 of them still fit an answer's 250
        // bytes (and then leave C200..C255: 02), 63 and more do not (03)
        ExchangeRow { ":01030EC8003EE8", ":0183027A" },
        ExchangeRow { ":01030EC8003FE7", ":01830379" },
        ExchangeRow { ":01030EC80040E6", ":01830379" },
        // byte count not twice the quantity, or not the bytes that follow
        ExchangeRow { ":011010000002020001DA", ":0190036C", { { "D", 0, 5 } } },
        ExchangeRow { ":011010000002040001D8", ":0190036C", { { "D", 0, 5 } } },
        // coil values other than FF00 and 0000, checked before the address
        ExchangeRow { ":010505001234AF", ":01850377", { { "Y", 0, 1 } } },
        ExchangeRow { ":010504000001F5", ":01850377" },
        // 02 illegal data address: holes, device ends and crossings
        ExchangeRow { ":0101080007D01F", ":0181027C" },
        ExchangeRow { ":01010DFF0002F0", ":0181027C" },
        ExchangeRow { ":0101B9FF000244", ":0181027C" },
        ExchangeRow { ":010104000008F2", ":0181027C" },
        ExchangeRow { ":010204F80010F1", ":0182027B" },
        // 02 keeps the PLC's refusals: across M1536, past M4095, the hole after C255
        ExchangeRow { ":01020DFF0002EF", ":0182027B" },
        ExchangeRow { ":0102B9FF000243", ":0182027B" },
        ExchangeRow { ":01020F000001ED", ":0182027B" },
        ExchangeRow { ":01031FFF0002DC", ":0183027A" },
        ExchangeRow { ":0103A70F000244", ":0183027A" },
        ExchangeRow { ":010320000001DB", ":0183027A" },
        ExchangeRow { ":01030EC7000225", ":0183027A" },
        ExchangeRow { ":01030EFF0002ED", ":0183027A" },
        ExchangeRow { ":01050400FF00F7", ":01850278", { { "X", 0, 0 } } },
        ExchangeRow { ":01052000FF00DB", ":01850278" },
        ExchangeRow { ":011004000001020001E7", ":0190026D" },
        ExchangeRow { ":01101FFF00020400010002C8", ":0190026D", { { "D", 4095, 0x0FFF } } },
        ExchangeRow { ":01100EC70002040001000211", ":0190026D", { { "CV", 199, 0x63 } } },
        ExchangeRow {
            ":01100EFF000306000100020003D3", ":0190026D", { { "32CV", 255, 0x0000FFFF } } },
        // 06 and 15 reach no input and no hole; 15 crosses no boundary
        ExchangeRow { ":010604000001F4", ":01860277" },
        ExchangeRow { ":010620000001D8", ":01860277" },
        ExchangeRow {
            ":010F0DF8001002FFFFDB", ":018F026E", { { "M", 1528, 0 }, { "M", 1536, 1 } } },
        ExchangeRow { ":010F0400000801FFE4", ":018F026E", { { "X", 0, 0 } } },
        // 15 with a quantity of 0, or a byte count that is not the bytes the coils need or sent
        ExchangeRow { ":010F0500000000EB", ":018F036D" },
        ExchangeRow { ":010F0500000A01FFE1", ":018F036D", { { "Y", 1, 0 } } },
        ExchangeRow { ":010F0500000A03FF0100DE", ":018F036D", { { "Y", 1, 0 } } }),
    RequestName);

struct SilentRow
{
    const char *request; // the whole frame, CR LF included where it is sent
};

std::string SilentName(const testing::TestParamInfo<SilentRow> &info)
{
    return FrameName(info.param.request);
}

class SilentSlave : public testing::TestWithParam<SilentRow>
{
protected:
    DvpMemory memory;
    ModbusAsciiSlave slave { 1, memory };
};

TEST_P(SilentSlave, GivesNoAnswer)
{
    const QByteArray request(GetParam().request);
    EXPECT_EQ(Text(slave.Answer(request)), "");
    ASSERT_EQ(slave.Requests().size(), 1);
    EXPECT_EQ(Text(slave.Requests().front()), Text(request));
}

INSTANTIATE_TEST_SUITE_P(
    NoAnswer, SilentSlave,
    testing::Values(SilentRow { ":02031064000186\r\n" }, // another station
                    SilentRow { ":1F0310000001CD\r\n" },
                    SilentRow { ":01031064000188\r\n" }, // wrong LRC
                    SilentRow { ":010310000001eb\r\n" }, // digits are upper case only
                    SilentRow { ":01030ec8000125\r\n" },
                    SilentRow { "01031064000187\r\n" }, // framing
                    SilentRow { ":01031064000187" }, SilentRow { ":01031064000187\n" },
                    SilentRow { ":01031064000187\r\n\r\n" }, SilentRow { ":01 031064000187\r\n" },
                    SilentRow { ":0103106400187\r\n" }, // odd number of digits
                    SilentRow { ":0103106400010087\r\n" }, // a body too long for 03
                    SilentRow { ":010310640088\r\n" }, // too short
                    SilentRow { ":01101000DF\r\n" }, // 16 without its byte count
                    SilentRow { ":0000\r\n" }, SilentRow { ":\r\n" }, SilentRow { "" }),
    SilentName);

TEST(ModbusAsciiSlaveTest, AnswersAsItsOwnStation)
{
    DvpMemory memory;
    ASSERT_TRUE(memory.SetWord(QStringLiteral("D"), 0, 5));
    ModbusAsciiSlave slave(31, memory);
    EXPECT_EQ(Text(slave.Answer(Wire(":1F0310000001CD"))), Text(Wire(":1F03020005D7")));
    EXPECT_EQ(Text(slave.Answer(Wire(":010310000001EB"))), "");
}

TEST(ModbusAsciiSlaveTest, ExecutesBroadcastsWithoutAnswering)
{
    DvpMemory memory;
    ModbusAsciiSlave slave(1, memory);
    EXPECT_EQ(Text(slave.Answer(Wire(":00050500FF00F7"))), "");
    EXPECT_EQ(Text(slave.Answer(Wire(":00101064000102000772"))), "");
    EXPECT_EQ(Text(slave.Answer(Wire(":00031064000188"))), "");
    // refused, and silently
    EXPECT_EQ(Text(slave.Answer(Wire(":00050400FF00F8"))), "");
    EXPECT_TRUE(memory.Bit(QStringLiteral("Y"), 0));
    EXPECT_EQ(memory.Word(QStringLiteral("D"), 100), 7);
    EXPECT_FALSE(memory.Bit(QStringLiteral("X"), 0));
}

// Frames at the largest quantities, too long to write out: built with the protocol's encoder.
class QuantityLimits : public testing::Test
{
protected:
    static QByteArray Request(std::uint8_t function, std::uint16_t address, int quantity,
                              int registers = -1)
    {
        QByteArray body;
        body.append(static_cast<char>(address >> 8)).append(static_cast<char>(address & 0xFF));
        body.append(static_cast<char>(quantity >> 8)).append(static_cast<char>(quantity & 0xFF));
        if (registers >= 0) {
            body.append(static_cast<char>(2 * registers));
            for (int i = 0; i < registers; ++i)
                body.append('\0').append(static_cast<char>(i));
        }
        return EncodeRequest(1, function, body);
    }

    DvpMemory memory;
    ModbusAsciiSlave slave { 1, memory };
};

TEST_F(QuantityLimits, TakesTheLargestQuantitiesOfTheProtocol)
{
    // 2000 bits from M1536 (M1536..M3535): 250 data bytes
    QByteArray reply = slave.Answer(Request(0x01, 0xB000, 2000));
    EXPECT_EQ(reply.size(), 11 + 2 * 250);
    EXPECT_TRUE(reply.startsWith(":0101FA")) << Text(reply.left(16));

    reply = slave.Answer(Request(0x03, 0x1000, 125));
    EXPECT_EQ(reply.size(), 11 + 4 * 125);
    EXPECT_TRUE(reply.startsWith(":0103FA")) << Text(reply.left(16));

    // all 56 counters C200..C255
    reply = slave.Answer(Request(0x03, 0x0EC8, 56));
    EXPECT_EQ(reply.size(), 11 + 8 * 56);
    EXPECT_TRUE(reply.startsWith(":0103E0")) << Text(reply.left(16));

    EXPECT_EQ(Text(slave.Answer(Request(0x10, 0x1000, 123, 123))), Text(Wire(":01101000007B64")));
    EXPECT_EQ(memory.Word(QStringLiteral("D"), 122), 122);
}

TEST_F(QuantityLimits, WritesUpTo1968CoilsAtOnce)
{
    const auto coils = [](int quantity) {
        QByteArray body = QByteArray::fromHex("B000");
        body.append(static_cast<char>(quantity >> 8)).append(static_cast<char>(quantity & 0xFF));
        body.append(static_cast<char>((quantity + 7) / 8));
        body.append(QByteArray((quantity + 7) / 8, '\xFF'));
        return EncodeRequest(1, 0x0F, body);
    };
    EXPECT_EQ(Text(slave.Answer(coils(1969))), Text(Wire(":018F036D")));
    EXPECT_FALSE(memory.Bit(QStringLiteral("M"), 1536));
    EXPECT_EQ(Text(slave.Answer(coils(1968))), Text(Wire(":010FB00007B089")));
    EXPECT_TRUE(memory.Bit(QStringLiteral("M"), 1536 + 1967));
    EXPECT_FALSE(memory.Bit(QStringLiteral("M"), 1536 + 1968));
}

TEST_F(QuantityLimits, RefusesOneMore)
{
    EXPECT_EQ(Text(slave.Answer(Request(0x02, 0x0400, 2001))), Text(Wire(":0182037A")));
    EXPECT_EQ(Text(slave.Answer(Request(0x03, 0x0EC8, 57))), Text(Wire(":0183027A")));
    EXPECT_EQ(Text(slave.Answer(Request(0x10, 0x1000, 124, 124))), Text(Wire(":0190036C")));
    EXPECT_EQ(memory.Word(QStringLiteral("D"), 1), 0);
}

TEST(ModbusAsciiSlaveTest, LogsEveryFrameAsReceived)
{
    DvpMemory memory;
    ModbusAsciiSlave slave(1, memory);
    const QList<QByteArray> frames { Wire(":01031FFA0006DD"), Wire(":0103900000016B"),
                                     Wire(":02031064000186"), QByteArray("noise") };
    for (const QByteArray &frame : frames)
        slave.Answer(frame);
    EXPECT_EQ(slave.Requests(), frames);
    slave.ClearRequests();
    EXPECT_TRUE(slave.Requests().isEmpty());
}

} // namespace
