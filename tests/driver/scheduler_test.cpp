#include "driver_fixture.h"

namespace {

using Scheduler = DriverTest;

TEST(DriverObject, StartsEmptyWithComMode100)
{
    Delta_DVP_Series fresh;
    EXPECT_EQ(fresh.ComMode, 100);
    EXPECT_EQ(fresh.WriteTurns + fresh.OnceTurns + fresh.ScanCount, 0);
    EXPECT_FALSE(fresh.ComError);
    EXPECT_TRUE(fresh.ReadVarList.isEmpty() && fresh.WriteVarList.isEmpty()
                && fresh.OnceReadVarList.isEmpty() && fresh.FrameQueue.isEmpty());
    EXPECT_EQ(fresh.mirror.stations.size(), 0);
    const auto *bytes = reinterpret_cast<const unsigned char *>(&fresh.mirror.fixed);
    for (size_t i = 0; i < sizeof(RegisterCache); ++i)
        ASSERT_EQ(bytes[i], 0) << "mirror byte " << i;
}

TEST(DriverObject, FunctionsThatNeedSettingsDoNothingBeforeSetComInfo)
{
    Delta_DVP_Series fresh;
    VarInfo w = Var("D", 0, 1, 1, 1);
    fresh.AddListWriteVar(&w);
    EXPECT_EQ(fresh.ComCommunication(), nullptr);
    EXPECT_EQ(fresh.ComMode, 100);
    const QByteArray answer(":010302000AF0\r\n");
    EXPECT_EQ(fresh.DataCom(&answer), 0);
    EXPECT_EQ(fresh.WriteVarList.size(), 1);
}

TEST_F(Scheduler, SetComInfoZeroesTheStatusFieldsAndTheLastRecordWins)
{
    ComInfo second;
    second.statusA = second.statusB = 5;
    second.retryLimit = 9;
    second.scanDone = 3;
    driver->SetComInfo(&second);
    EXPECT_EQ(second.statusA + second.statusB, 0);
    EXPECT_EQ(second.retryLimit, 9);
    EXPECT_EQ(second.scanDone, 3);
    EXPECT_EQ(driver->ComCommunication(), nullptr);
    EXPECT_EQ(second.scanDone, 1);
    EXPECT_EQ(info.scanDone, 0);
}

TEST_F(Scheduler, ListsKeepTheirOwnCopies)
{
    VarInfo v = Var("D", 100, 1);
    driver->AddListReadVar(&v);
    v.start = 5;
    v.regType = QStringLiteral("M");
    EXPECT_EQ(driver->ReadVarList.first().start, 100);
    EXPECT_EQ(driver->ReadVarList.first().regType, QStringLiteral("D"));
}

TEST_F(Scheduler, WritesThenOneShotReadsThenOneCyclicRead)
{
    for (int i = 1; i <= 6; ++i) {
        VarInfo w = Var("D", i, 1, 1, 1, i, 100 + i);
        w.data = Bytes({ i, 0 });
        driver->AddListWriteVar(&w);
    }
    driver->OnceReadVarList.append(Var("D", 500, 1, 1, 0, 11, 11));
    for (int i = 0; i < 3; ++i) {
        VarInfo r = Var("D", 1000 + 10 * i, 1);
        driver->AddListReadVar(&r);
    }

    std::vector<int> served;
    for (int call = 0; call < 8; ++call) {
        const ComFrame *f = PollGood();
        ASSERT_NE(f, nullptr);
        served.push_back(f->var.start);
    }
    EXPECT_EQ(served, (std::vector<int> { 1, 2, 3, 4, 5, 500, 1000, 6 }));
}

TEST_F(Scheduler, OnlyWritesPendingGiveANullEverySixthCall)
{
    for (int i = 0; i < 12; ++i) {
        VarInfo w = Var("Y", i, 1, 1, 1);
        driver->AddListWriteVar(&w);
    }
    std::vector<bool> gotFrame;
    for (int call = 0; call < 12; ++call)
        gotFrame.push_back(PollGood() != nullptr);
    EXPECT_EQ(gotFrame,
              (std::vector<bool> { true, true, true, true, true, false, true, true, true, true,
                                   true, false }));
    EXPECT_EQ(info.scanDone, 1);
}

TEST_F(Scheduler, WritesAndCyclicReadsAlternateFiveToOne)
{
    for (int i = 0; i < 10; ++i) {
        VarInfo w = Var("Y", i, 1, 1, 1);
        driver->AddListWriteVar(&w);
    }
    VarInfo r = Var("D", 0, 1);
    driver->AddListReadVar(&r);
    QString order;
    for (int call = 0; call < 12; ++call)
        order += PollGood()->var.operation == 1 ? QLatin1Char('W') : QLatin1Char('R');
    EXPECT_EQ(order, QStringLiteral("WWWWWRWWWWWR"));
}

TEST_F(Scheduler, NothingToServeReturnsNullAndSetsScanDone)
{
    for (int call = 0; call < 3; ++call) {
        EXPECT_EQ(driver->ComCommunication(), nullptr);
        EXPECT_EQ(info.scanDone, 1);
    }
    EXPECT_EQ(driver->WriteTurns + driver->OnceTurns, 0);
}

TEST_F(Scheduler, AQueuedRequestIsReturnedAgainWithoutSchedulingAnew)
{
    VarInfo r = Var("D", 4095, 2);
    driver->AddListReadVar(&r);
    ComFrame *first = driver->ComCommunication();
    ASSERT_NE(first, nullptr);
    VarInfo w = Var("D", 0, 1, 1, 1);
    driver->AddListWriteVar(&w);

    EXPECT_EQ(driver->ComCommunication(), first); // repeat: the same record
    EXPECT_EQ(driver->ComMode, 0);
    EXPECT_EQ(driver->WriteTurns, 0);
    EXPECT_EQ(Answer(ReadAnswer(1, 3, { 0, 1 })), 1);
    ComFrame *second = driver->ComCommunication(); // the second half of the split range
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->var.start, 4096);
    EXPECT_EQ(driver->ComMode, 0);
    EXPECT_EQ(driver->WriteTurns, 0);
}

TEST_F(Scheduler, WriteListHoldsAtMost1024)
{
    VarInfo w = Var("D", 0, 1, 1, 1);
    for (int i = 0; i < 1023; ++i)
        driver->AddListWriteVar(&w);
    w.start = 1;
    EXPECT_EQ(driver->AddListWriteVar(&w), 1024);
    EXPECT_EQ(driver->WriteVarList.last().start, 1);
    w.start = 2;
    EXPECT_EQ(driver->AddListWriteVar(&w), 1024);
    EXPECT_EQ(driver->WriteVarList.last().start, 1);
}

TEST_F(Scheduler, ReadListAppendsWithoutLimit)
{
    VarInfo r = Var("D", 0, 1);
    for (int i = 1; i <= 1100; ++i)
        ASSERT_EQ(driver->AddListReadVar(&r), i);
}

// An entry no request can be built for must not hold up its list.
TEST_F(Scheduler, UnbuildableEntriesLeaveTheirListAndWritesAreReportedGivenUp)
{
    VarInfo x = Var("X", 0, 1, 1, 1, 3, 30);
    x.data = Bytes({ 1 });
    driver->AddListWriteVar(&x);
    VarInfo y = Var("Y", 0, 1, 1, 1, 4, 40);
    y.data = Bytes({ 1 });
    driver->AddListWriteVar(&y);
    VarInfo once = Var("Q", 0, 1, 1, 0, 5, 50);
    driver->OnceReadVarList.append(once);
    VarInfo cyclic = Var("d", 0, 1);
    driver->AddListReadVar(&cyclic);

    EXPECT_EQ(driver->ComCommunication(), nullptr); // "X": no write request exists
    EXPECT_EQ(driver->WriteTurns, 1);
    EXPECT_EQ(RecordedCallbacks(), (std::vector<CallbackRecord> { { 77, 3, 30, 2 } }));
    EXPECT_EQ(driver->mirror.fixed.XBits[0], 0); // never reached the PLC, so not mirrored
    EXPECT_FALSE(driver->ComError);

    const ComFrame *f = PollGood();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->frame, QByteArray(":01050500FF00F6\r\n"));

    EXPECT_EQ(driver->ComCommunication(), nullptr); // unknown one-shot type
    EXPECT_TRUE(driver->OnceReadVarList.isEmpty());
    EXPECT_EQ(RecordedCallbacks().back(), (CallbackRecord { 77, 5, 50, 2 }));

    EXPECT_EQ(driver->ComCommunication(), nullptr); // unknown cyclic type
    EXPECT_TRUE(driver->ReadVarList.isEmpty());
    EXPECT_EQ(RecordedCallbacks().size(), 3u);
}

TEST_F(Scheduler, DispatchedWritesReachTheMirrorUnlessAGiveUpIsPending)
{
    VarInfo w = Var("D", 10, 1, 1, 1);
    w.data = Bytes({ 0x34, 0x12 });
    driver->AddListWriteVar(&w);
    ASSERT_NE(driver->ComCommunication(), nullptr);
    EXPECT_EQ(driver->mirror.fixed.DWords[10], 0x1234); // before the PLC has answered
    Answer(EchoOf(driver->FrameQueue.first()));

    driver->ComError = true;
    w.data = Bytes({ 0x78, 0x56 });
    driver->AddListWriteVar(&w);
    ASSERT_NE(driver->ComCommunication(), nullptr);
    EXPECT_EQ(driver->mirror.fixed.DWords[10], 0x1234);
}

// Raw descriptors whose quantity no request can carry leave their lists like any other entry
// without a request; the one-shot read among them is reported given up.
TEST_F(Scheduler, UnencodableRawDescriptorsLeaveTheirLists)
{
    VarInfo cyclic = Var("M", 0, 0x20000000);
    driver->AddListReadVar(&cyclic);
    driver->OnceReadVarList.append(Var("32CV", 200, 0x40000000, 1, 0, 8, 80));
    VarInfo write = Var("D", 0, 0x40000000, 1, 1, 9, 90);
    driver->AddListWriteVar(&write);

    EXPECT_EQ(driver->ComCommunication(), nullptr);
    EXPECT_EQ(driver->ComCommunication(), nullptr);
    EXPECT_EQ(driver->ComCommunication(), nullptr);
    EXPECT_TRUE(driver->WriteVarList.isEmpty());
    EXPECT_TRUE(driver->OnceReadVarList.isEmpty());
    EXPECT_TRUE(driver->ReadVarList.isEmpty());
    EXPECT_TRUE(driver->FrameQueue.isEmpty());
    EXPECT_EQ(RecordedCallbacks(),
              (std::vector<CallbackRecord> { { 77, 9, 90, 2 }, { 77, 8, 80, 2 } }));
}

} // namespace
