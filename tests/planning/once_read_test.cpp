#include "driver/driver.h"
#include "planning/once_read.h"
#include "planning_rows.h"
#include "tests/test_values.h"

#include <climits>
#include <gtest/gtest.h>
#include <memory>

namespace {

struct CutRow
{
    const char *type;
    int start;
    int count;
    int blockSize;
    std::vector<Block> pieces; // start in elements, count in groups for bit types
};

std::string CutRowName(const testing::TestParamInfo<CutRow> &info)
{
    const std::vector<Block> &p = info.param.pieces;
    return std::to_string(info.index) + "_" + (p.empty() ? "none" : ReadFrameName(p[0]));
}

class CutOnceReadTest : public testing::TestWithParam<CutRow>
{
};

TEST_P(CutOnceReadTest, CutsIntoReadListEntries)
{
    const CutRow &row = GetParam();
    const RegisterType *type = FindRegisterType(QLatin1String(row.type));
    ASSERT_TRUE(type);
    std::vector<Block> got;
    for (const ReadPiece &p : CutOnceRead(*type, row.start, row.count, row.blockSize))
        got.push_back({ row.type, p.start, p.count });
    EXPECT_EQ(got, row.pieces);
}

INSTANTIATE_TEST_SUITE_P(
    OneShot, CutOnceReadTest,
    testing::Values(
        CutRow { "M", 0, 8, 16, { { "M", 0, 1 } } }, CutRow { "M", 5, 8, 16, { { "M", 0, 2 } } },
        CutRow { "X", 10, 3, 16, { { "X", 8, 1 } } },
        CutRow { "D", 0, 40, 16, { { "D", 0, 16 }, { "D", 16, 16 }, { "D", 32, 8 } } },
        CutRow { "D", 0, 32, 16, { { "D", 0, 16 }, { "D", 16, 16 } } },
        CutRow {
            "M", 0, 100, 4, { { "M", 0, 4 }, { "M", 32, 4 }, { "M", 64, 4 }, { "M", 96, 1 } } },
        CutRow { "32CV", 200, 3, 2, { { "32CV", 200, 2 }, { "32CV", 202, 1 } } },
        CutRow { "M", 8, 0, 16, {} }, CutRow { "M", 5, 0, 16, {} }, CutRow { "D", 0, -4, 16, {} },
        CutRow { "D", 0, 3, 0, { { "D", 0, 1 }, { "D", 1, 1 }, { "D", 2, 1 } } },
        CutRow { "M", 0, 16, -2, { { "M", 0, 1 }, { "M", 8, 1 } } },
        CutRow { "D", 9995, 10, 16, { { "D", 9995, 5 } } },
        CutRow { "M", 4090, 20, 16, { { "M", 4088, 1 } } },
        CutRow { "32CV", 250, 10, 16, { { "32CV", 250, 6 } } }, CutRow { "32CV", 100, 10, 16, {} },
        CutRow { "S", 1024, 1, 16, {} }),
    CutRowName);

class OnceReadTest : public testing::Test
{
protected:
    void SetUp() override
    {
        info.blockSize = 16;
        info.stationNo = 3;
        driver->SetComInfo(&info);
    }

    static VarInfo Request(const char *type, int start, int count, int owner = 5, int item = 9)
    {
        VarInfo var;
        var.ownerId = owner;
        var.itemId = item;
        var.regType = QLatin1String(type);
        var.start = start;
        var.count = count;
        var.station = 1;
        var.stateA = 77;
        var.stateB = 78;
        var.hostText = QStringLiteral("screen 4");
        return var;
    }

    std::unique_ptr<Delta_DVP_Series> driver = std::make_unique<Delta_DVP_Series>();
    ComInfo info;
};

TEST_F(OnceReadTest, QueuesEveryPieceAndLeavesTheRecordOnTheLast)
{
    VarInfo var = Request("D", 0, 40);
    EXPECT_EQ(driver->AddListOnceReadVar(&var), 3);
    ASSERT_EQ(BlocksOf(driver->OnceReadVarList),
              (std::vector<Block> { { "D", 0, 16, 3 }, { "D", 16, 16, 3 }, { "D", 32, 8, 3 } }));
    for (const VarInfo &e : driver->OnceReadVarList) {
        EXPECT_EQ(e.ownerId, 5);
        EXPECT_EQ(e.itemId, 9);
        EXPECT_EQ(e.stateA, 0);
        EXPECT_EQ(e.stateB, 0);
        EXPECT_EQ(e.hostText, QStringLiteral("screen 4"));
    }
    EXPECT_EQ(var.start, 32);
    EXPECT_EQ(var.count, 8);
    EXPECT_EQ(var.station, 3) << "one station: stationNo replaces the caller's";
    EXPECT_EQ(var.stateA, 0);
}

TEST_F(OnceReadTest, PerStationKeepsTheCallersStation)
{
    info.multiStation = 1;
    VarInfo var = Request("M", 5, 8);
    var.station = 12;
    EXPECT_EQ(driver->AddListOnceReadVar(&var), 1);
    EXPECT_EQ(BlocksOf(driver->OnceReadVarList), (std::vector<Block> { { "M", 0, 2, 12 } }));
}

TEST_F(OnceReadTest, APendingRequestIsNotQueuedTwice)
{
    VarInfo first = Request("D", 0, 40);
    driver->AddListOnceReadVar(&first);
    VarInfo again = Request("D", 0, 40);
    EXPECT_EQ(driver->AddListOnceReadVar(&again), 3);
    // Overlapping, but not the same pieces: only (16, 16) is pending already.
    VarInfo shifted = Request("D", 16, 20);
    EXPECT_EQ(driver->AddListOnceReadVar(&shifted), 4);
    EXPECT_EQ(driver->OnceReadVarList.last().start, 32);
    EXPECT_EQ(driver->OnceReadVarList.last().count, 4);
}

TEST_F(OnceReadTest, AnotherRequesterIsNoDuplicate)
{
    VarInfo a = Request("D", 0, 4, 5, 9);
    VarInfo b = Request("D", 0, 4, 6, 9);
    VarInfo c = Request("D", 0, 4, 5, 10);
    VarInfo d = Request("TV", 0, 4, 5, 9);
    driver->AddListOnceReadVar(&a);
    driver->AddListOnceReadVar(&b);
    driver->AddListOnceReadVar(&c);
    EXPECT_EQ(driver->AddListOnceReadVar(&d), 4);
}

TEST_F(OnceReadTest, ANegativeStartChangesNothing)
{
    VarInfo var = Request("M", -3, 8);
    EXPECT_EQ(driver->AddListOnceReadVar(&var), 0);
    EXPECT_TRUE(driver->OnceReadVarList.isEmpty());
    EXPECT_EQ(var.start, -3);
    EXPECT_EQ(var.station, 1);
    EXPECT_EQ(var.stateA, 77);
}

// No request can be built for such a name; queued, it would only wait for the dispatcher.
TEST_F(OnceReadTest, ANameOutsideTheTenIsRefused)
{
    VarInfo queued = Request("D", 0, 1);
    driver->AddListOnceReadVar(&queued);
    for (const char *name : { "Z", "d", "32cv", "" }) {
        SCOPED_TRACE(name);
        VarInfo var = Request(name, 0, 8);
        EXPECT_EQ(driver->AddListOnceReadVar(&var), 1);
        EXPECT_EQ(var.stateA, 77) << "the record is left as it was";
    }
    EXPECT_EQ(driver->OnceReadVarList.size(), 1);
}

TEST_F(OnceReadTest, NothingToReadQueuesNothing)
{
    VarInfo empty = Request("M", 5, 0);
    EXPECT_EQ(driver->AddListOnceReadVar(&empty), 0);
    EXPECT_TRUE(driver->OnceReadVarList.isEmpty());
}

// A read the editor accepts but whose range lies wholly outside the mirror's area is counted
// like any queued read, sends nothing, and is reported given up, once, from the poll loop.
struct OutsideRow
{
    const char *type;
    int start;
    int count;
    Block entry; // as queued: bit types widened to groups
};

class OnceReadOutsideTest : public testing::TestWithParam<OutsideRow>
{
protected:
    void SetUp() override
    {
        Notices().clear();
        info.blockSize = 16;
        info.stationNo = 1;
        info.callbackTag = 44;
        driver->SetComInfo(&info);
        driver->RegistCallBackFuncIntf(&RecordNotice, 0);
    }

    std::unique_ptr<Delta_DVP_Series> driver = std::make_unique<Delta_DVP_Series>();
    ComInfo info;
};

TEST_P(OnceReadOutsideTest, IsReportedGivenUpWithoutARequest)
{
    const OutsideRow &row = GetParam();
    VarInfo pending;
    pending.ownerId = 1;
    pending.itemId = 1;
    pending.regType = QStringLiteral("D");
    pending.count = 1;
    ASSERT_EQ(driver->AddListOnceReadVar(&pending), 1);

    VarInfo var;
    var.ownerId = 6;
    var.itemId = 60;
    var.regType = QLatin1String(row.type);
    var.start = row.start;
    var.count = row.count;
    VarInfo again = var;
    EXPECT_EQ(driver->AddListOnceReadVar(&var), 2);
    EXPECT_EQ(BlocksOf(driver->OnceReadVarList).back(), row.entry);
    EXPECT_EQ(var.start, row.entry.start);
    EXPECT_EQ(var.count, row.entry.count);
    EXPECT_EQ(driver->AddListOnceReadVar(&again), 2) << "pending: a duplicate, as for any read";

    ComFrame *f = driver->ComCommunication();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->var.regType, QStringLiteral("D"));
    const QByteArray answer(":0103020000FA\r\n");
    ASSERT_EQ(driver->DataCom(&answer), 1);
    EXPECT_EQ(driver->ComCommunication(), nullptr) << "nothing of it goes on the line";
    EXPECT_TRUE(driver->OnceReadVarList.isEmpty());
    EXPECT_EQ(Notices(), (std::vector<Notice> { { 44, 1, 1, 1 }, { 44, 6, 60, 2 } }));
    EXPECT_EQ(driver->ComCommunication(), nullptr);
    EXPECT_EQ(Notices().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Outside, OnceReadOutsideTest,
    testing::Values(OutsideRow { "TV", 300, 2, { "TV", 300, 2 } },
                    OutsideRow { "CV", 250, 1, { "CV", 250, 1 } },
                    OutsideRow { "32CV", 100, 1, { "32CV", 100, 1 } },
                    OutsideRow { "S", 2000, 8, { "S", 2000, 1 } },
                    OutsideRow { "T", 259, 8, { "T", 256, 2 } },
                    OutsideRow { "D", 10000, 0x7FFFFFFF, { "D", 10000, 0x7FFFFFFF } },
                    OutsideRow { "M", 4096, 0x7FFFFFFF, { "M", 4096, 0x10000000 } }),
    [](const testing::TestParamInfo<OutsideRow> &p) {
        return std::to_string(p.index) + "_" + p.param.type + "_" + std::to_string(p.param.start)
            + "_" + std::to_string(p.param.count);
    });

// Partly outside, a read is clipped to the area and served as usual.
TEST_F(OnceReadTest, APartlyOutsideReadIsClippedAndServed)
{
    Notices().clear();
    info.callbackTag = 44;
    driver->RegistCallBackFuncIntf(&RecordNotice, 0);
    VarInfo var = Request("TV", 250, 10);
    EXPECT_EQ(driver->AddListOnceReadVar(&var), 1);
    EXPECT_EQ(BlocksOf(driver->OnceReadVarList), (std::vector<Block> { { "TV", 250, 6, 3 } }));
    ComFrame *f = driver->ComCommunication();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->frame, QByteArray(":030306FA0006F4\r\n"));
    const QByteArray answer(":03030C000100020003000400050006D9\r\n");
    ASSERT_EQ(driver->DataCom(&answer), 1);
    EXPECT_EQ(driver->mirror.fixed.TVWords[255], 6);
    EXPECT_EQ(Notices(), (std::vector<Notice> { { 44, 5, 9, 1 } }));
}

TEST_F(OnceReadTest, AFullListDropsTheRest)
{
    info.blockSize = 1;
    VarInfo var = Request("D", 0, 10000);
    EXPECT_EQ(driver->AddListOnceReadVar(&var), Delta_DVP_Series::kListLimit);
    EXPECT_EQ(driver->OnceReadVarList.last().start, 1023);
    EXPECT_EQ(var.start, 9999) << "the record still ends on the last piece";
    EXPECT_EQ(var.count, 1);
    VarInfo more = Request("M", 0, 8);
    EXPECT_EQ(driver->AddListOnceReadVar(&more), Delta_DVP_Series::kListLimit);
    EXPECT_EQ(driver->OnceReadVarList.last().regType, QStringLiteral("D"));
}

TEST_F(OnceReadTest, ZeroBlockSizeReadsOneUnitAtATime)
{
    info.blockSize = 0;
    VarInfo var = Request("M", 0, 24);
    EXPECT_EQ(driver->AddListOnceReadVar(&var), 3);
    EXPECT_EQ(BlocksOf(driver->OnceReadVarList),
              (std::vector<Block> { { "M", 0, 1, 3 }, { "M", 8, 1, 3 }, { "M", 16, 1, 3 } }));
}

TEST(OnceReadWithoutSettings, DoesNothing)
{
    Delta_DVP_Series driver;
    VarInfo var;
    var.regType = QStringLiteral("D");
    var.count = 1;
    EXPECT_EQ(driver.AddListOnceReadVar(&var), 0);
    EXPECT_EQ(driver.AddListOnceReadVar(nullptr), 0);
    EXPECT_TRUE(driver.OnceReadVarList.isEmpty());
}

} // namespace
