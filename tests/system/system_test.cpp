// The whole poll loop through the library's exports, as a host runs it: settings, read list,
// writes, the request/answer cycle against a simulated DVP PLC, the mirror and the callback.

#include "host_library.h"
#include "poll_loop.h"
#include "tests/test_values.h"

#include <gtest/gtest.h>

#include <QtEndian>
#include <vector>

namespace {

std::vector<Notice> &notices = Notices();

class PollLoopSystem : public ::testing::Test
{
protected:
    static constexpr int kStation = 1;

    void SetUp() override
    {
        notices.clear();
        info = ComInfo();
        info.blockSize = 16;
        info.stationNo = kStation;
        info.retryLimit = 2;
        info.callbackTag = 77;
        lib.SetComInfo(&info);
        lib.RegistCallBackFuncIntf(&RecordNotice, 0);
    }

    // Leaves the driver as the next test expects it: no polled values, nothing queued.
    void TearDown() override
    {
        slave.SetFault(Fault());
        QList<ReadItem> none;
        lib.ReCreatReadVarList(&none);
        for (int i = 0; i < 100 && !loop.Step().request.isEmpty(); ++i) { }
        EXPECT_TRUE(loop.Step().request.isEmpty()) << "the driver kept requests queued";
    }

    void Poll(QList<ReadItem> items) { lib.ReCreatReadVarList(&items); }

    static VarInfo Write(const char *regType, int start, int count, const QByteArray &data,
                         int owner = 5, int item = 6)
    {
        VarInfo var;
        var.ownerId = owner;
        var.itemId = item;
        var.operation = 1;
        var.regType = QString::fromLatin1(regType);
        var.start = start;
        var.count = count;
        var.station = kStation;
        var.data = data;
        return var;
    }

    QByteArray Screen(const char *regType, int start, int count)
    {
        QByteArray bytes;
        lib.GetRegisterData(QString::fromLatin1(regType), start, kStation, bytes, count);
        return bytes;
    }

    static ComInfo info; // the driver keeps a pointer to it, as to the host's record
    HostLibrary &lib = HostLibrary::Get();
    DvpMemory memory;
    ModbusAsciiSlave slave { kStation, memory };
    PollLoop loop { lib, { &slave } };
};

ComInfo PollLoopSystem::info;

TEST_F(PollLoopSystem, CyclicReadsLandInTheMirrorAndGoRound)
{
    memory.SetWord(QStringLiteral("D"), 100, 0x1234);
    memory.SetWord(QStringLiteral("D"), 101, 0xBEEF);
    memory.SetBit(QStringLiteral("M"), 10, true);
    Poll({ PolledItem("D", 100, 2), PolledItem("M", 8, 8) });

    const std::vector<PollStep> steps = loop.Run(4);
    for (const PollStep &step : steps) {
        ASSERT_FALSE(step.request.isEmpty());
        EXPECT_EQ(step.result, 1) << step.request.constData() << step.answer.constData();
    }
    // Two blocks polled in turn: the third request is the first one again.
    EXPECT_EQ(steps[2].request, steps[0].request);
    EXPECT_NE(steps[1].request, steps[0].request);
    EXPECT_EQ(Screen("D", 100, 2), Words({ 0x1234, 0xBEEF }));
    EXPECT_EQ(Screen("M", 10, 1).at(0) & 1, 1);
    EXPECT_EQ(Screen("M", 9, 1).at(0) & 1, 0);

    // A change in the PLC shows on the screen after the next round.
    memory.SetWord(QStringLiteral("D"), 100, 0x0042);
    loop.Run(2);
    EXPECT_EQ(Screen("D", 100, 1), Words({ 0x0042 }));
    EXPECT_TRUE(notices.empty()) << "cyclic reads are never reported";
}

TEST_F(PollLoopSystem, WriteGoesAheadOfCyclicReadsAndIsReportedOnce)
{
    Poll({ PolledItem("D", 0, 4) });
    VarInfo var = Write("D", 200, 2, Words({ 0x0102, 0xA0B0 }));
    lib.AddListWriteVar(&var);

    const PollStep first = loop.Step();
    // Host bytes are little-endian words; the PLC gets each register high byte first.
    EXPECT_EQ(first.request, ":011010C80002040102A0B0BE\r\n")
        << "the write goes out before the cyclic read";
    EXPECT_EQ(first.result, 1) << first.answer.constData();
    EXPECT_EQ(memory.Word(QStringLiteral("D"), 200), 0x0102);
    EXPECT_EQ(memory.Word(QStringLiteral("D"), 201), 0xA0B0);
    loop.Run(3);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].tag, 77);
    EXPECT_EQ(notices[0].owner, 5);
    EXPECT_EQ(notices[0].item, 6);
    EXPECT_EQ(notices[0].status, 1);
}

TEST_F(PollLoopSystem, SilentStationIsGivenUpAfterTheRetryLimit)
{
    slave.SetFault(Fault::Always(FaultMode::Silent));
    VarInfo var = Write("D", 10, 1, Words({ 7 }), 3, 9);
    lib.AddListWriteVar(&var);

    // retryLimit 2: the request goes out three times, the third silence gives it up with 41 + n,
    // n being the requester's ownerId.
    const std::vector<PollStep> steps = loop.Run(3);
    EXPECT_EQ(steps[0].result, 0);
    EXPECT_EQ(steps[1].result, 0);
    EXPECT_EQ(steps[2].result, 41 + 3);
    EXPECT_EQ(steps[1].request, steps[0].request);
    EXPECT_EQ(steps[2].request, steps[0].request);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].owner, 3);
    EXPECT_EQ(notices[0].item, 9);
    EXPECT_EQ(notices[0].status, 2);
    EXPECT_TRUE(loop.Step().request.isEmpty()) << "a given-up write is not sent again";
}

TEST_F(PollLoopSystem, AnswerFromAnotherStationIsRefused)
{
    memory.SetWord(QStringLiteral("D"), 5, 0x5555);
    slave.SetFault(Fault::Always(FaultMode::WrongStation, 1));
    Poll({ PolledItem("D", 5, 1) });

    const PollStep refused = loop.Step();
    EXPECT_EQ(refused.result, 0) << refused.answer.constData();
    EXPECT_EQ(Screen("D", 5, 1), Words({ 0 })) << "another station's data never reaches the mirror";
    const PollStep repeated = loop.Step();
    EXPECT_EQ(repeated.request, refused.request);
    EXPECT_EQ(repeated.result, 1);
    EXPECT_EQ(Screen("D", 5, 1), Words({ 0x5555 }));
}

TEST_F(PollLoopSystem, BlockAcrossD4096IsReadInTwoRequests)
{
    memory.SetWord(QStringLiteral("D"), 4094, 1);
    memory.SetWord(QStringLiteral("D"), 4095, 2);
    memory.SetWord(QStringLiteral("D"), 4096, 3);
    memory.SetWord(QStringLiteral("D"), 4097, 4);
    Poll({ PolledItem("D", 4094, 4) });

    const std::vector<PollStep> steps = loop.Run(2);
    // D4094 is Modbus address 1FFE, D4096 is 9000: one device, two address ranges.
    EXPECT_EQ(steps[0].request.left(13), ":01031FFE0002");
    EXPECT_EQ(steps[1].request.left(13), ":010390000002");
    for (const PollStep &step : steps)
        EXPECT_EQ(step.result, 1) << step.answer.constData();
    EXPECT_EQ(Screen("D", 4094, 4), Words({ 1, 2, 3, 4 }));
}

} // namespace
