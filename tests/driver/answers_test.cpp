#include "driver/answers.h"
#include "driver_fixture.h"
#include "protocol/request_builders.h"

namespace {

// --- The answer check, one row per answer ---

struct CheckRow
{
    const char *answer; // CR LF appended unless the row says otherwise
    int result;
    bool crlf = true;
};

ComFrame ReadOfD100(int ownerId = 0)
{
    QList<ComFrame> queue;
    ComInfo info;
    VarInfo v = Var("D", 100, 1, 1, 0, ownerId);
    DispatchRead(v, queue, info);
    return queue.first(); // ":01031064000187", 15 characters expected
}

class CheckReadAnswer : public testing::TestWithParam<CheckRow>
{
};

TEST_P(CheckReadAnswer, Result)
{
    QByteArray answer(GetParam().answer);
    if (GetParam().crlf)
        answer += "\r\n";
    EXPECT_EQ(CheckAnswer(ReadOfD100(), answer), GetParam().result);
}

std::string AnswerName(const testing::TestParamInfo<CheckRow> &p)
{
    std::string name = std::to_string(p.index) + "_";
    for (const char *c = p.param.answer; *c; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, CheckReadAnswer,
    testing::Values(CheckRow { ":010302000AF0", 1 },
                    // Lowercase digits read fine in the message...
                    CheckRow { ":010302000aF0", 1 },
                    // ...but never match in the LRC.
                    CheckRow { ":010302000Af0", 11 }, CheckRow { ":010302000AF1", 11 },
                    // The CR LF are counted, not looked at.
                    CheckRow { ":010302000AF0xy", 1, false }, CheckRow { "", 41, false },
                    CheckRow { ":010302000AF0\r", 71, false }, CheckRow { ":0183020000007A", 71 },
                    // A Modbus exception answer is too short for any read.
                    CheckRow { ":018302FA", 71 },
                    // Well-formed and with a valid LRC, but not the answer to this request:
                    CheckRow { ":020302000AEF", 11 }, // another station
                    CheckRow { ":010402000AEF", 11 }, // another function
                    CheckRow { ":010304000AEE", 11 }, // another byte count
                    CheckRow { "#010302000AF0", 11 }), // no leading colon
    AnswerName);

TEST(CheckAnswer, WriteEchoMustRepeatAddressAndValue)
{
    QList<ComFrame> queue;
    ComInfo info;
    VarInfo v = Var("Y", 0, 1, 1, 1);
    v.data = Bytes({ 1 });
    DispatchWrite(v, queue, info); // ":01050500FF00F6"
    const ComFrame &head = queue.first();
    EXPECT_EQ(CheckAnswer(head, ":01050500FF00F6\r\n"), 1);
    EXPECT_EQ(CheckAnswer(head, ":01050500ff00F6\r\n"), 1);
    EXPECT_EQ(CheckAnswer(head, ":010505000000F5\r\n"), 11); // the value differs
    EXPECT_EQ(CheckAnswer(head, ":01050501FF00F5\r\n"), 11); // the address differs
}

TEST(CheckAnswer, FailureCodesCarryTheOwnerOffset)
{
    const std::pair<int, int> owners[] = { { 0, 0 }, { 5, 5 }, { 11, 11 }, { 12, 0 }, { -1, 0 } };
    for (const auto &[ownerId, n] : owners) {
        const ComFrame head = ReadOfD100(ownerId);
        EXPECT_EQ(CheckAnswer(head, QByteArray()), 41 + n) << ownerId;
        EXPECT_EQ(CheckAnswer(head, ":01\r\n"), 71 + n) << ownerId;
        EXPECT_EQ(CheckAnswer(head, ":010302000AF1\r\n"), 11 + n) << ownerId;
    }
}

TEST(CheckAnswer, OperationOtherThanReadOrWriteIsRefused)
{
    ComFrame head = ReadOfD100(3);
    head.var.operation = 2;
    EXPECT_EQ(CheckAnswer(head, ":010302000AF0\r\n"), 14);
}

TEST(CheckAnswer, AnyLengthIsAcceptedWhenTheRequestSaysSo)
{
    ComFrame head = ReadOfD100();
    head.replyLength = -1;
    EXPECT_EQ(CheckAnswer(head, ":010302000AF0\r\n"), 1);
    EXPECT_EQ(CheckAnswer(head, QByteArray()), 41);
}

// --- DataCom on the driver object ---

using Answers = DriverTest;

TEST_F(Answers, AcceptedReadIsMirroredAndTheBlockRotates)
{
    VarInfo a = Var("D", 100, 1), b = Var("D", 200, 1);
    driver->AddListReadVar(&a);
    driver->AddListReadVar(&b);
    ComFrame *f = driver->ComCommunication();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->frame, QByteArray(":01031064000187\r\n"));
    EXPECT_EQ(Answer(":010302000AF0\r\n"), 1);
    EXPECT_EQ(driver->mirror.fixed.DWords[100], 10);
    EXPECT_TRUE(driver->FrameQueue.isEmpty());
    EXPECT_EQ(driver->ReadVarList.first().start, 200);
    EXPECT_EQ(driver->ReadVarList.last().start, 100);
    EXPECT_TRUE(RecordedCallbacks().empty()); // cyclic reads are not reported
}

TEST_F(Answers, SilentStationIsRepeatedThenGivenUp)
{
    VarInfo w = Var("D", 0, 1, 1, 1, 4, 40);
    w.data = Bytes({ 1, 0 });
    driver->AddListWriteVar(&w);
    const QByteArray none;
    ComFrame *f = driver->ComCommunication();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(driver->DataCom(&none), 0);
    EXPECT_EQ(driver->ComCommunication(), f);
    EXPECT_EQ(driver->DataCom(&none), 0);
    EXPECT_EQ(driver->ComCommunication(), f);
    EXPECT_EQ(info.retryCount, 2);
    EXPECT_EQ(driver->DataCom(&none), 45);
    EXPECT_EQ(info.retryCount, 0);
    EXPECT_TRUE(driver->FrameQueue.isEmpty());
    EXPECT_TRUE(driver->WriteVarList.isEmpty());
    EXPECT_TRUE(driver->ComError);
    EXPECT_EQ(RecordedCallbacks(), (std::vector<CallbackRecord> { { 77, 4, 40, 2 } }));
}

// An accepted answer forgives the failures before it: a rare glitch never gives up a variable
// whose own request the configured retries would have delivered.
TEST_F(Answers, EachRequestGetsItsOwnRetries)
{
    ASSERT_EQ(info.retryLimit, 2);
    VarInfo first = Var("D", 0, 1, 1, 1, 1, 10), second = Var("D", 10, 1, 1, 1, 2, 20);
    first.data = second.data = Bytes({ 5, 0 });
    driver->AddListWriteVar(&first);
    driver->AddListWriteVar(&second);

    ASSERT_NE(driver->ComCommunication(), nullptr);
    EXPECT_EQ(Answer(QByteArray()), 0);
    EXPECT_EQ(Answer(QByteArray()), 0);
    EXPECT_EQ(info.retryCount, 2);
    EXPECT_EQ(Answer(EchoOf(driver->FrameQueue.first())), 1);
    EXPECT_EQ(info.retryCount, 0);

    ASSERT_NE(driver->ComCommunication(), nullptr);
    EXPECT_EQ(driver->FrameQueue.first().var.start, 10);
    ASSERT_EQ(Answer(QByteArray()), 0) << "the second write's first failure is its own first";
    EXPECT_EQ(Answer(EchoOf(driver->FrameQueue.first())), 1);
    EXPECT_EQ(info.retryCount, 0);
    EXPECT_FALSE(driver->ComError);
    EXPECT_EQ(RecordedCallbacks(),
              (std::vector<CallbackRecord> { { 77, 1, 10, 1 }, { 77, 2, 20, 1 } }));
}

// The retries are per request, also within a split range: each of its two requests gets them.
TEST_F(Answers, BothRequestsOfASplitRangeGetTheirOwnRetries)
{
    info.retryLimit = 1;
    VarInfo r = Var("D", 4095, 2, 1, 0, 3, 30);
    driver->OnceReadVarList.append(r);
    ASSERT_NE(driver->ComCommunication(), nullptr);
    EXPECT_EQ(Answer(QByteArray()), 0);
    EXPECT_EQ(Answer(ReadAnswer(1, 3, { 0x12, 0x34 })), 1);
    ASSERT_NE(driver->ComCommunication(), nullptr);
    ASSERT_EQ(Answer(QByteArray()), 0);
    EXPECT_EQ(Answer(ReadAnswer(1, 3, { 0x56, 0x78 })), 1);
    EXPECT_EQ(driver->mirror.fixed.DWords[4096], 0x5678);
    EXPECT_EQ(RecordedCallbacks(), (std::vector<CallbackRecord> { { 77, 3, 30, 1 } }));
}

// The host may hand over a fresh settings record at any time, also while a range split at
// D4096 is on the line. The variable stays whole: its second request follows its first, its
// callback comes after both, and the write queued behind it goes out in its own turn.
TEST_F(Answers, ARecordHandedOverMidSplitKeepsTheVariableWhole)
{
    VarInfo split = Var("D", 4095, 2, 1, 1, 1, 10), next = Var("D", 100, 1, 1, 1, 2, 20);
    split.data = Bytes({ 0x11, 0, 0x22, 0 });
    next.data = Bytes({ 0x33, 0 });
    driver->AddListWriteVar(&split);
    driver->AddListWriteVar(&next);
    ComFrame *f = driver->ComCommunication();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->frame, QByteArray(":01101FFF0001020011BD\r\n"));

    ComInfo fresh = info; // the same settings, none of the driver's counters
    fresh.frameCount = fresh.framesDone = 0;
    driver->SetComInfo(&fresh);
    EXPECT_EQ(Answer(EchoOf(*f)), 1);
    EXPECT_TRUE(RecordedCallbacks().empty()) << "half of the split write is still to go";

    f = driver->ComCommunication();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->frame, QByteArray(":0110900000010200223A\r\n"));
    EXPECT_EQ(Answer(EchoOf(*f)), 1);
    EXPECT_EQ(RecordedCallbacks(), (std::vector<CallbackRecord> { { 77, 1, 10, 1 } }));
    EXPECT_EQ(fresh.framesDone, 2) << "the counters go into the record the driver holds";

    f = driver->ComCommunication();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->frame, QByteArray(":01101064000102003345\r\n"));
    EXPECT_EQ(Answer(EchoOf(*f)), 1);
    EXPECT_EQ(RecordedCallbacks().back(), (CallbackRecord { 77, 2, 20, 1 }));
    EXPECT_TRUE(driver->WriteVarList.isEmpty());
}

TEST_F(Answers, RetryLimitZeroGivesUpOnTheFirstFailure)
{
    info.retryLimit = 0;
    VarInfo a = Var("D", 0, 1, 1, 0, 2);
    driver->AddListReadVar(&a);
    ASSERT_NE(driver->ComCommunication(), nullptr);
    EXPECT_EQ(Answer(":0103"), 73);
}

TEST_F(Answers, SplitVariableFinishesAfterItsSecondAnswer)
{
    VarInfo r = Var("D", 4095, 2);
    driver->AddListReadVar(&r);
    ASSERT_NE(driver->ComCommunication(), nullptr);
    EXPECT_EQ(info.frameCount, 2);
    EXPECT_EQ(Answer(ReadAnswer(1, 3, { 0x12, 0x34 })), 1);
    EXPECT_EQ(info.framesDone, 1);
    EXPECT_EQ(driver->FrameQueue.size(), 1);
    ASSERT_NE(driver->ComCommunication(), nullptr);
    EXPECT_EQ(Answer(ReadAnswer(1, 3, { 0x56, 0x78 })), 1);
    EXPECT_TRUE(driver->FrameQueue.isEmpty());
    EXPECT_EQ(driver->mirror.fixed.DWords[4095], 0x1234);
    EXPECT_EQ(driver->mirror.fixed.DWords[4096], 0x5678);
}

TEST_F(Answers, GivingUpDropsTheRestOfASplitVariable)
{
    info.retryLimit = 0;
    VarInfo r = Var("D", 4095, 2);
    driver->AddListReadVar(&r);
    ASSERT_NE(driver->ComCommunication(), nullptr);
    EXPECT_EQ(Answer(QByteArray()), 41);
    EXPECT_TRUE(driver->FrameQueue.isEmpty());
}

TEST_F(Answers, BroadcastsExpectNoAnswerAndDecodeNothing)
{
    VarInfo w = Var("D", 0, 1, 0, 1, 1, 10);
    w.data = Bytes({ 1, 0 });
    driver->AddListWriteVar(&w);
    driver->OnceReadVarList.append(Var("D", 5, 1, 0, 0, 2, 20));
    ComFrame *f = driver->ComCommunication();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->replyLength, 0);
    EXPECT_EQ(Answer(QByteArray()), 1);
    f = driver->ComCommunication();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Answer(QByteArray()), 1);
    EXPECT_EQ(RecordedCallbacks(),
              (std::vector<CallbackRecord> { { 77, 1, 10, 1 }, { 77, 2, 20, 1 } }));

    driver->OnceReadVarList.append(Var("D", 5, 1, 0, 0, 2, 20));
    ASSERT_NE(driver->ComCommunication(), nullptr);
    EXPECT_EQ(Answer(":000302000AF1\r\n"), 0); // a broadcast that "answers" is wrong length
}

TEST_F(Answers, ScanDoneAfterMoreVariablesThanTheCyclicListWithoutFailure)
{
    for (int i = 0; i < 3; ++i) {
        VarInfo r = Var("D", 10 * i, 1);
        driver->AddListReadVar(&r);
    }
    for (int i = 0; i < 3; ++i) {
        PollGood();
        EXPECT_EQ(info.scanDone, 0) << i;
    }
    PollGood();
    EXPECT_EQ(info.scanDone, 1);

    ASSERT_NE(driver->ComCommunication(), nullptr);
    EXPECT_EQ(Answer(QByteArray()), 0);
    EXPECT_EQ(info.scanDone, 0);
    EXPECT_EQ(driver->ScanCount, 0);
    EXPECT_EQ(Answer(ReadAnswer(1, 3, { 0, 0 })), 1);
    EXPECT_EQ(driver->ScanCount, 1);
}

TEST_F(Answers, ARequestCutInPiecesIsReportedOnceAfterTheLast)
{
    for (int i = 0; i < 3; ++i)
        driver->OnceReadVarList.append(Var("D", 16 * i, 16, 1, 0, 6, 60));
    PollGood();
    PollGood();
    EXPECT_TRUE(RecordedCallbacks().empty());
    PollGood();
    EXPECT_EQ(RecordedCallbacks(), (std::vector<CallbackRecord> { { 77, 6, 60, 1 } }));
}

// A piece given up followed by pieces served must not be reported as served.
TEST_F(Answers, APieceGivenUpMakesTheWholeRequestGivenUp)
{
    info.retryLimit = 0;
    for (int i = 0; i < 3; ++i) {
        VarInfo w = Var("Y", i, 1, 1, 1);
        w.data = Bytes({ 1 });
        driver->AddListWriteVar(&w);
    }
    PollGood();
    ASSERT_NE(driver->ComCommunication(), nullptr);
    EXPECT_EQ(Answer(QByteArray()), 41);
    PollGood();
    EXPECT_EQ(RecordedCallbacks(), (std::vector<CallbackRecord> { { 77, 0, -1, 2 } }));

    // The failure was told; the next burst starts clean.
    VarInfo w = Var("Y", 5, 1, 1, 1);
    driver->AddListWriteVar(&w);
    PollGood();
    EXPECT_EQ(RecordedCallbacks().back(), (CallbackRecord { 77, 0, -1, 1 }));
}

TEST_F(Answers, CallbackCanBeReplacedOrAbsent)
{
    VarInfo w = Var("Y", 0, 1, 1, 1, 1, 1);
    driver->RegistCallBackFuncIntf(nullptr, 0);
    driver->AddListWriteVar(&w);
    PollGood(); // no callback: no notification, no crash
    EXPECT_TRUE(RecordedCallbacks().empty());

    static std::vector<int> second;
    driver->RegistCallBackFuncIntf([](int, int, int itemId, int) { second.push_back(itemId); }, 3);
    EXPECT_EQ(driver->CallbackContext, 3);
    w.itemId = 9;
    driver->AddListWriteVar(&w);
    PollGood();
    EXPECT_EQ(second, std::vector<int> { 9 });
    EXPECT_TRUE(RecordedCallbacks().empty());
}

TEST_F(Answers, DataComWithNothingQueuedChangesNothing)
{
    info.retryCount = 1;
    const QByteArray none;
    EXPECT_EQ(driver->DataCom(&none), 0);
    EXPECT_EQ(driver->DataCom(nullptr), 0);
    EXPECT_EQ(info.retryCount, 1);
    EXPECT_EQ(info.scanDone, 0);
}

} // namespace
