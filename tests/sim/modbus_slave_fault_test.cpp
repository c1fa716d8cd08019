#include "frame_rows.h"
#include "sim/modbus_slave.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

const char *ModeName(FaultMode mode)
{
    switch (mode) {
    case FaultMode::None:
        return "None";
    case FaultMode::Silent:
        return "Silent";
    case FaultMode::WrongStation:
        return "WrongStation";
    case FaultMode::WrongFunction:
        return "WrongFunction";
    case FaultMode::BadLrc:
        return "BadLrc";
    case FaultMode::Truncated:
        return "Truncated";
    case FaultMode::Exception:
        return "Exception";
    case FaultMode::Garbage:
        return "Garbage";
    case FaultMode::LowercaseHex:
        return "LowercaseHex";
    }
    return "?";
}

Fault Truncating(int chars)
{
    Fault fault = Fault::Always(FaultMode::Truncated);
    fault.truncateChars = chars;
    return fault;
}

Fault Excepting(std::uint8_t code)
{
    Fault fault = Fault::Always(FaultMode::Exception);
    fault.exceptionCode = code;
    return fault;
}

class FaultFixture
{
protected:
    FaultFixture() { memory.SetWord(QStringLiteral("D"), 100, 10); }

    DvpMemory memory;
    ModbusAsciiSlave slave { 1, memory };
};

struct FaultRow
{
    Fault fault;
    const char *request; // sent with CR LF
    QByteArray reply; // exactly as expected on the line
};

std::string FaultName(const testing::TestParamInfo<FaultRow> &info)
{
    return std::string(ModeName(info.param.fault.mode)) + "_"
        + FrameName(info.param.reply.toStdString());
}

class FaultReply : public FaultFixture, public testing::TestWithParam<FaultRow>
{
};

TEST_P(FaultReply, SpoilsTheAnswer)
{
    const FaultRow &row = GetParam();
    slave.SetFault(row.fault);
    EXPECT_EQ(Text(slave.Answer(Wire(row.request))), Text(row.reply));
}

// The right answer to ":01031064000187" is ":010302000AF0", to ":01050500FF00F6" its echo.
INSTANTIATE_TEST_SUITE_P(
    Modes, FaultReply,
    testing::Values(
        FaultRow { Fault::Always(FaultMode::None), ":01031064000187", ":010302000AF0\r\n" },
        FaultRow { Fault::Always(FaultMode::Silent), ":01031064000187", "" },
        FaultRow { Fault::Always(FaultMode::WrongStation), ":01031064000187", ":020302000AEF\r\n" },
        FaultRow { Fault::Always(FaultMode::WrongStation), ":01050500FF00F6",
                   ":02050500FF00F5\r\n" },
        FaultRow { Fault::Always(FaultMode::WrongFunction), ":01031064000187",
                   ":010402000AEF\r\n" },
        FaultRow { Fault::Always(FaultMode::WrongFunction), ":01050500FF00F6",
                   ":01060500FF00F5\r\n" },
        FaultRow { Fault::Always(FaultMode::BadLrc), ":01031064000187", ":010302000AF1\r\n" },
        FaultRow { Truncating(1), ":01031064000187", ":010302000AF0\r" },
        FaultRow { Truncating(2), ":01031064000187", ":010302000AF0" },
        FaultRow { Truncating(6), ":01031064000187", ":01030200" },
        FaultRow { Excepting(0x04), ":01031064000187", ":01830478\r\n" },
        FaultRow { Excepting(0x06), ":01031064000187", ":01830676\r\n" },
        FaultRow { Fault::Always(FaultMode::Garbage), ":01031064000187",
                   QByteArray("\xFF~\xFF~\xFF~\xFF~\xFF~\xFF~\xFF~\xFF") },
        FaultRow { Fault::Always(FaultMode::LowercaseHex), ":01031064000187",
                   ":010302000af0\r\n" }),
    FaultName);

class SlaveFaultTest : public FaultFixture, public testing::Test
{
};

TEST_F(SlaveFaultTest, LostAnswersStillExecuteTheWrite)
{
    slave.SetFault(Fault::Always(FaultMode::Silent));
    EXPECT_EQ(Text(slave.Answer(Wire(":01050500FF00F6"))), "");
    EXPECT_TRUE(memory.Bit(QStringLiteral("Y"), 0));
}

TEST_F(SlaveFaultTest, AnExceptionLeavesTheWriteUndone)
{
    slave.SetFault(Fault::Always(FaultMode::Exception));
    EXPECT_EQ(Text(slave.Answer(Wire(":01050500FF00F6"))), Text(Wire(":01850476")));
    EXPECT_FALSE(memory.Bit(QStringLiteral("Y"), 0));
}

TEST_F(SlaveFaultTest, RecoversAfterTheGivenNumberOfRequests)
{
    slave.SetFault(Fault::Always(FaultMode::BadLrc, 2));
    EXPECT_EQ(Text(slave.Answer(Wire(":01031064000187"))), Text(Wire(":010302000AF1")));
    EXPECT_EQ(slave.CurrentFault().times, 1);
    EXPECT_EQ(Text(slave.Answer(Wire(":01031064000187"))), Text(Wire(":010302000AF1")));
    EXPECT_EQ(Text(slave.Answer(Wire(":01031064000187"))), Text(Wire(":010302000AF0")));
    EXPECT_EQ(slave.CurrentFault().mode, FaultMode::None);

    slave.SetFault(Fault::Always(FaultMode::Silent, 0));
    EXPECT_EQ(Text(slave.Answer(Wire(":01031064000187"))), Text(Wire(":010302000AF0")));
}

TEST_F(SlaveFaultTest, IgnoredFramesDoNotUseTheFaultUp)
{
    slave.SetFault(Fault::Always(FaultMode::Silent, 1));
    slave.Answer(Wire(":02031064000186")); // another station
    slave.Answer(Wire(":01031064000188")); // wrong LRC
    slave.Answer(Wire(":00031064000188")); // broadcast
    EXPECT_EQ(slave.CurrentFault().times, 1);
    EXPECT_EQ(Text(slave.Answer(Wire(":01031064000187"))), "");
    EXPECT_EQ(Text(slave.Answer(Wire(":01031064000187"))), Text(Wire(":010302000AF0")));
}

struct ScopeRow
{
    std::uint16_t first;
    std::uint16_t last;
    const char *request;
    const char *reply; // the untouched answer, or nothing where the fault met the request
};

std::string ScopeName(const testing::TestParamInfo<ScopeRow> &info)
{
    char range[16];
    std::snprintf(range, sizeof range, "%04X_%04X_", info.param.first, info.param.last);
    return range + FrameName(info.param.request);
}

class FaultScope : public FaultFixture, public testing::TestWithParam<ScopeRow>
{
};

TEST_P(FaultScope, MeetsOnlyRequestsTouchingItsAddresses)
{
    const ScopeRow &row = GetParam();
    slave.SetFault(Fault::ForAddresses(FaultMode::Silent, row.first, row.last));
    EXPECT_EQ(Text(slave.Answer(Wire(row.request))), Text(Wire(row.reply)));
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, FaultScope,
    testing::Values(ScopeRow { 0x1FFF, 0x1FFF, ":01031064000187", ":010302000AF0" },
                    ScopeRow { 0x1FFF, 0x1FFF, ":01031FFE0002DD", "" }, // D4094..D4095
                    ScopeRow { 0x1FFF, 0x1FFF, ":01031FFF0001DD", "" },
                    ScopeRow { 0x1FFF, 0x1FFF, ":0103900000016B", ":0103020000FA" },
                    ScopeRow { 0x1064, 0x1064, ":01031064000187", "" },
                    ScopeRow { 0x1065, 0x1065, ":01031064000187", ":010302000AF0" },
                    // a refused request touches the addresses it names all the same
                    ScopeRow { 0x2000, 0x2000, ":01031FFF0002DC", "" },
                    // 16 on the 32-bit counters names one address per pair of registers
                    ScopeRow { 0x0EC9, 0x0EC9, ":01100EC800020423450001AA", ":01100EC8000217" },
                    ScopeRow { 0x0EC9, 0x0EC9, ":01100EC9000306AAAABBBBCCCCAD", "" },
                    ScopeRow { 0x0EC9, 0x0EC9, ":01030EC8000224", "" },
                    ScopeRow { 0x0500, 0x0500, ":01050500FF00F6", "" },
                    ScopeRow { 0x0500, 0x0500, ":01050501FF00F5", ":01050501FF00F5" },
                    // a function the PLC lacks names no address
                    ScopeRow { 0x0000, 0xFFFF, ":010410000001EA", ":0184017A" }),
    ScopeName);

TEST_F(SlaveFaultTest, AnUnscopedFaultMeetsEveryAnsweredRequest)
{
    slave.SetFault(Fault::Always(FaultMode::Silent));
    EXPECT_EQ(Text(slave.Answer(Wire(":010410000001EA"))), "");
    EXPECT_EQ(Text(slave.Answer(Wire(":01031FFF0002DC"))), "");
}

} // namespace
