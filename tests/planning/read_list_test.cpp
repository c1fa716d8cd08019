#include "driver/driver.h"
#include "planning/block_limits.h"
#include "planning/read_list.h"
#include "planning_rows.h"

#include <QMultiMap>
#include <gtest/gtest.h>
#include <memory>
#include <random>

namespace {

struct Item
{
    const char *type;
    int start;
    int count;
    int station = 1;
    const char *text = "";
};

QList<ReadItem> ReadItems(const std::vector<Item> &items)
{
    QList<ReadItem> list;
    for (const Item &i : items) {
        ReadItem r;
        r.regType = QLatin1String(i.type);
        r.start = i.start;
        r.count = i.count;
        r.station = static_cast<unsigned char>(i.station);
        r.hostText = QLatin1String(i.text);
        r.hostName = QStringLiteral("not read");
        list.append(r);
    }
    return list;
}

ComInfo Settings(int blockSize, bool multiStation, int stationNo = 1)
{
    ComInfo info;
    info.blockSize = blockSize;
    info.multiStation = multiStation ? 1 : 0;
    info.stationNo = stationNo;
    info.hostParamA = 0x1111;
    info.hostParamB = 0x2222;
    return info;
}

struct PlanRow
{
    const char *what;
    int blockSize;
    bool multiStation;
    std::vector<Item> items;
    std::vector<Block> blocks;
};

std::string PlanRowName(const testing::TestParamInfo<PlanRow> &info)
{
    const std::vector<Block> &blocks = info.param.blocks;
    return std::to_string(info.index) + "_" + (blocks.empty() ? "none" : ReadFrameName(blocks[0]));
}

class PlanReadListTest : public testing::TestWithParam<PlanRow>
{
};

TEST_P(PlanReadListTest, MergesItemsIntoBlocks)
{
    const PlanRow &row = GetParam();
    SCOPED_TRACE(row.what);
    const QList<VarInfo> plan
        = PlanReadList(ReadItems(row.items), Settings(row.blockSize, row.multiStation));
    EXPECT_EQ(BlocksOf(plan), row.blocks);
}

// Stations: single-station blocks carry stationNo 1, whatever the items say.
INSTANTIATE_TEST_SUITE_P(
    Rebuild, PlanReadListTest,
    testing::Values(
        PlanRow { "the seven blocks of the worked example",
                  16,
                  false,
                  { { "D", 100, 2 },
                    { "D", 10, 4 },
                    { "D", 20, 2 },
                    { "D", 12, 1 },
                    { "D", 40, 8 },
                    { "M", 3, 2 },
                    { "M", 20, 30 },
                    { "D", 200, 40 } },
                  { { "M", 0, 7 },
                    { "D", 10, 12 },
                    { "D", 40, 8 },
                    { "D", 100, 2 },
                    { "D", 200, 16 },
                    { "D", 216, 16 },
                    { "D", 232, 8 } } },
        PlanRow { "bits merge by bit positions; a covered item does not shorten the block",
                  16,
                  false,
                  { { "M", 0, 16 }, { "M", 3, 1 } },
                  { { "M", 0, 2 } } },
        PlanRow { "bit items widen to whole groups",
                  16,
                  false,
                  { { "X", 3, 2 }, { "Y", 6, 4 } },
                  { { "X", 0, 1 }, { "Y", 0, 2 } } },
        PlanRow { "an unaligned item of 8 * B bits needs B + 1 groups",
                  32,
                  false,
                  { { "M", 3, 256 } },
                  { { "M", 0, 33 } } },
        PlanRow { "a gap is read along when the block stays within B",
                  16,
                  false,
                  { { "D", 20, 2 }, { "D", 10, 4 } },
                  { { "D", 10, 12 } } },
        PlanRow { "w = 17 exceeds B = 16",
                  16,
                  false,
                  { { "D", 0, 16 }, { "D", 16, 1 } },
                  { { "D", 0, 16 }, { "D", 16, 1 } } },
        PlanRow { "types never share a block and come in the fixed type order",
                  16,
                  false,
                  { { "32CV", 200, 1 },
                    { "CV", 0, 1 },
                    { "TV", 0, 1 },
                    { "D", 0, 1 },
                    { "C", 0, 1 },
                    { "T", 0, 1 },
                    { "S", 0, 1 },
                    { "M", 0, 1 },
                    { "Y", 0, 1 },
                    { "X", 0, 1 } },
                  { { "X", 0, 1 },
                    { "Y", 0, 1 },
                    { "M", 0, 1 },
                    { "S", 0, 1 },
                    { "T", 0, 1 },
                    { "C", 0, 1 },
                    { "D", 0, 1 },
                    { "TV", 0, 1 },
                    { "CV", 0, 1 },
                    { "32CV", 200, 1 } } },
        PlanRow { "32CV blocks count counters",
                  4,
                  false,
                  { { "32CV", 200, 2 }, { "32CV", 203, 1 }, { "32CV", 210, 5 } },
                  { { "32CV", 200, 4 }, { "32CV", 210, 4 }, { "32CV", 214, 1 } } },
        PlanRow { "per station: each station its own block, in order of first naming",
                  16,
                  true,
                  { { "D", 0, 2, 1 }, { "D", 0, 2, 2 }, { "D", 2, 2, 1 } },
                  { { "D", 0, 4, 1 }, { "D", 0, 2, 2 } } },
        PlanRow { "one station: the same items make one block",
                  16,
                  false,
                  { { "D", 0, 2, 1 }, { "D", 0, 2, 2 }, { "D", 2, 2, 1 } },
                  { { "D", 0, 4, 1 } } },
        PlanRow { "per station: groups follow the input, not the type order",
                  16,
                  true,
                  { { "D", 5, 1, 2 }, { "M", 0, 1, 1 }, { "D", 1, 1, 1 }, { "D", 3, 1, 2 } },
                  { { "D", 3, 3, 2 }, { "M", 0, 1, 1 }, { "D", 1, 1, 1 } } },
        PlanRow { "station 255 of X and station 0 of Y share a key and a block",
                  16,
                  true,
                  { { "X", 0, 8, 255 }, { "Y", 8, 8, 0 } },
                  { { "X", 0, 2, 255 } } },
        PlanRow { "the shared key merges by the rule of the type that came first",
                  16,
                  true,
                  { { "C", 3, 1, 255 }, { "D", 20, 2, 0 } },
                  { { "C", 0, 3, 255 } } },
        PlanRow { "station 255 of D and station 255 of TV do not share",
                  16,
                  true,
                  { { "D", 0, 1, 255 }, { "TV", 0, 1, 255 } },
                  { { "D", 0, 1, 255 }, { "TV", 0, 1, 255 } } },
        PlanRow { "names outside the ten are skipped, case counts",
                  16,
                  false,
                  { { "Z", 0, 1 }, { "d", 0, 1 }, { "", 0, 1 }, { "D ", 0, 1 }, { "D", 7, 1 } },
                  { { "D", 7, 1 } } },
        PlanRow { "negative starts and counts and empty items are skipped",
                  16,
                  false,
                  { { "D", -1, 4 },
                    { "D", 2, -3 },
                    { "M", -8, 16 },
                    { "D", 50, 0 },
                    { "M", 5, 0 },
                    { "D", 9, 1 } },
                  { { "D", 9, 1 } } },
        PlanRow { "blockSize 0 cuts words one by one",
                  0,
                  false,
                  { { "D", 0, 3 } },
                  { { "D", 0, 1 }, { "D", 1, 1 }, { "D", 2, 1 } } },
        PlanRow { "negative blockSize cuts bits a group at a time",
                  -5,
                  false,
                  { { "M", 0, 16 } },
                  { { "M", 0, 1 }, { "M", 8, 1 } } },
        PlanRow { "a range leaving its area is polled up to the area's end",
                  16,
                  false,
                  { { "D", 9990, 20 }, { "M", 4090, 100 }, { "CV", 195, 10 } },
                  { { "M", 4088, 1 }, { "D", 9990, 10 }, { "CV", 195, 5 } } },
        PlanRow { "32CV is polled from C200 to C255 only",
                  16,
                  false,
                  { { "32CV", 190, 20 }, { "32CV", 250, 30 }, { "32CV", 0, 5 } },
                  { { "32CV", 200, 10 }, { "32CV", 250, 6 } } },
        PlanRow { "a range wholly outside its area is not polled",
                  16,
                  false,
                  { { "T", 256, 8 }, { "X", 300, 1 }, { "TV", 256, 1 }, { "D", 10000, 1 } },
                  {} }),
    PlanRowName);

TEST(PlanReadList, BlocksCarryTheTemplateAndTheFirstPiecesFields)
{
    ComInfo info = Settings(16, false, 7);
    const QList<VarInfo> plan = PlanReadList(
        ReadItems({ { "D", 12, 1, 3, "second" }, { "D", 10, 4, 3, "first" } }), info);
    ASSERT_EQ(plan.size(), 1);
    const VarInfo &b = plan.first();
    EXPECT_EQ(b.ownerId, 0);
    EXPECT_EQ(b.itemId, -1);
    EXPECT_EQ(b.operation, 0);
    EXPECT_EQ(b.hostParamA, 0x1111);
    EXPECT_EQ(b.hostParamB, 0x2222);
    EXPECT_EQ(b.reservedA, 0);
    EXPECT_EQ(b.reservedB, 0);
    EXPECT_EQ(b.stateA, 0);
    EXPECT_EQ(b.stateB, 0);
    EXPECT_TRUE(b.data.isEmpty());
    EXPECT_EQ(b.station, 7) << "one station: stationNo, not the item's byte";
    EXPECT_EQ(b.hostText, QStringLiteral("first")) << "the block is its lowest piece";
}

// Among equal starts the block is the earlier item's piece under one station, and the later
// item's per station (the pieces of one key come latest filed first).
TEST(PlanReadList, EqualStartsKeepTheirOrderOfEachMode)
{
    const QList<ReadItem> items = ReadItems({ { "D", 0, 2, 4, "early" },
                                              { "D", 0, 4, 4, "late" },
                                              { "M", 8, 1, 4, "bit early" },
                                              { "M", 8, 8, 4, "bit late" } });

    const QList<VarInfo> one = PlanReadList(items, Settings(16, false));
    ASSERT_EQ(one.size(), 2);
    EXPECT_EQ(one.at(0).hostText, QStringLiteral("bit early"));
    EXPECT_EQ(one.at(1).hostText, QStringLiteral("early"));
    EXPECT_EQ(one.at(1).count, 4);

    const QList<VarInfo> per = PlanReadList(items, Settings(16, true));
    ASSERT_EQ(per.size(), 2);
    EXPECT_EQ(per.at(0).hostText, QStringLiteral("late"));
    EXPECT_EQ(per.at(0).count, 4);
    EXPECT_EQ(per.at(0).station, 4);
    EXPECT_EQ(per.at(1).hostText, QStringLiteral("bit late"));
    EXPECT_EQ(per.at(1).start, 8);
    EXPECT_EQ(per.at(1).count, 1);
}

TEST(PlanReadList, AHugeCountIsBoundedByTheArea)
{
    const QList<VarInfo> plan
        = PlanReadList(ReadItems({ { "D", 0, std::numeric_limits<int>::max() },
                                   { "M", 2147483000, std::numeric_limits<int>::max() } }),
                       Settings(125, false));
    ASSERT_EQ(plan.size(), 80);
    EXPECT_EQ(plan.last().start, 9875);
    EXPECT_EQ(plan.last().count, 125);
}

// The area bounds of the planning agree with the mirror's AreaSlot for every type.
TEST(PlanReadList, AreaElementsAgreeWithTheMirrorSlots)
{
    for (const RegisterType &type : kRegisterTypes) {
        SCOPED_TRACE(type.name);
        const ElementSpan area = AreaElements(type);
        const int lastUnit = type.kind == RegKind::Counter32 ? 1 : 0;
        EXPECT_EQ(AreaSlot(type, area.first), 0);
        EXPECT_EQ(AreaSlot(type, area.end - 1, lastUnit), type.areaUnits - 1);
        EXPECT_EQ(AreaSlot(type, area.end), -1);
        EXPECT_EQ(AreaSlot(type, area.first - 1, lastUnit), -1);
    }
}

// The rebuild as first written: a multi-valued map per station and a plain exchange sort, both
// quadratic. The planner must give exactly its list.
QList<VarInfo> ExchangeSortPlan(const QList<ReadItem> &items, const ComInfo &info)
{
    const int b = info.blockSize;
    auto cut = [b](const ReadItem &item, const RegisterType &type, VarInfo tmpl) {
        QList<VarInfo> pieces;
        const int limit = IsBitType(type) ? 8 * b : b;
        const int n = item.count <= limit ? 1 : item.count / limit + (item.count % limit ? 1 : 0);
        for (int i = 0; i < n; ++i) {
            tmpl.start = item.start + i * limit;
            tmpl.count = item.count <= limit         ? item.count
                : (i == n - 1 && item.count % limit) ? item.count % limit
                                                     : limit;
            pieces.append(tmpl);
        }
        return pieces;
    };
    auto sort = [](QList<VarInfo> &g) {
        for (int i = 0; i < g.size(); ++i)
            for (int j = 0; j + 1 < g.size() - i; ++j)
                if (g[j].start > g[j + 1].start)
                    g.swapItemsAt(j, j + 1);
    };
    auto merge = [b](const QList<VarInfo> &g, bool bits, QList<VarInfo> &out) {
        for (int i = 0; i < g.size(); ++i) {
            VarInfo v = g.at(i);
            if (i > 0) {
                VarInfo &cur = out.last();
                const int end = cur.start + (bits ? 8 : 1) * cur.count;
                const int e = v.start + v.count;
                if (v.start < end && e <= end)
                    continue;
                const int w = e - cur.start;
                if (w <= (bits ? 8 * b : b)) {
                    cur.count = bits ? (w + 7) / 8 : w;
                    continue;
                }
            }
            if (bits) {
                v.count = (v.start % 8 + v.count + 7) / 8;
                v.start -= v.start % 8;
            }
            out.append(v);
        }
    };
    auto tmplOf = [&info](const ReadItem &item) {
        VarInfo v;
        v.itemId = -1;
        v.hostParamA = info.hostParamA;
        v.hostParamB = info.hostParamB;
        v.regType = item.regType;
        v.hostText = item.hostText;
        v.station = info.multiStation ? item.station : info.stationNo;
        return v;
    };
    QList<VarInfo> out;
    if (!info.multiStation) {
        QList<VarInfo> groups[kRegisterTypeCount];
        for (const ReadItem &item : items)
            if (const RegisterType *t = FindRegisterType(item.regType))
                groups[RegisterTypeIndex(*t)] += cut(item, *t, tmplOf(item));
        for (int t = 0; t < kRegisterTypeCount; ++t) {
            sort(groups[t]);
            merge(groups[t], t < 6, out);
        }
        return out;
    }
    QMultiMap<int, VarInfo> map;
    QList<QPair<int, bool>> keys;
    for (const ReadItem &item : items) {
        const RegisterType *t = FindRegisterType(item.regType);
        if (!t)
            continue;
        const int key = RegisterTypeIndex(*t) * 255 + item.station;
        if (!map.contains(key))
            keys.append({ key, IsBitType(*t) });
        for (const VarInfo &piece : cut(item, *t, tmplOf(item)))
            map.insert(key, piece);
    }
    for (const auto &key : keys) {
        QList<VarInfo> g = map.values(key.first);
        sort(g);
        merge(g, key.second, out);
    }
    return out;
}

struct Fields
{
    std::string type, text;
    int start, count, station, ownerId, itemId, operation, paramA, paramB;
    bool operator==(const Fields &o) const
    {
        return std::tie(type, text, start, count, station, ownerId, itemId, operation, paramA,
                        paramB)
            == std::tie(o.type, o.text, o.start, o.count, o.station, o.ownerId, o.itemId,
                        o.operation, o.paramA, o.paramB);
    }
};

std::ostream &operator<<(std::ostream &os, const Fields &f)
{
    return os << f.type << " " << f.start << "+" << f.count << " @" << f.station << " '" << f.text
              << "'";
}

std::vector<Fields> FieldsOf(const QList<VarInfo> &list)
{
    std::vector<Fields> out;
    for (const VarInfo &v : list)
        out.push_back({ v.regType.toStdString(), v.hostText.toStdString(), v.start, v.count,
                        v.station, v.ownerId, v.itemId, v.operation, v.hostParamA, v.hostParamB });
    return out;
}

// Many equal starts, neighbouring stations of shared keys, every type: the O(n log n) planner and
// the exchange sort agree field by field.
TEST(PlanReadList, GivesExactlyTheListOfTheExchangeSort)
{
    const char *names[] = { "X", "Y", "M", "S", "T", "C", "D", "TV", "CV", "32CV", "Q" };
    const int stations[] = { 0, 1, 2, 254, 255 };
    std::mt19937 random(20240611);
    for (int round = 0; round < 60; ++round) {
        const int blockSize = 1 + static_cast<int>(random() % 20);
        QList<ReadItem> items;
        for (int i = 0; i < 150; ++i) {
            ReadItem r;
            r.regType = QLatin1String(names[random() % 11]);
            // Within the area: the exchange sort knows nothing of area ends.
            const RegisterType *t = FindRegisterType(r.regType);
            const ElementSpan area = t ? AreaElements(*t) : ElementSpan { 0, 1000 };
            r.start = static_cast<int>(area.first) + static_cast<int>(random() % 40);
            const int room = static_cast<int>(area.end) - r.start;
            r.count = 1 + static_cast<int>(random() % std::min(3 * blockSize, room));
            r.station = static_cast<unsigned char>(stations[random() % 5]);
            r.hostText = QString::number(i);
            items.append(r);
        }
        for (bool multi : { false, true }) {
            SCOPED_TRACE(testing::Message() << "round " << round << " multiStation " << multi);
            const ComInfo info = Settings(blockSize, multi);
            ASSERT_EQ(FieldsOf(PlanReadList(items, info)), FieldsOf(ExchangeSortPlan(items, info)));
        }
    }
}

class RebuildTest : public testing::Test
{
protected:
    void SetUp() override
    {
        info = Settings(16, false);
        driver->SetComInfo(&info);
    }

    std::unique_ptr<Delta_DVP_Series> driver = std::make_unique<Delta_DVP_Series>();
    ComInfo info;
};

TEST_F(RebuildTest, ReplacesTheCyclicListAndRestartsTheScan)
{
    VarInfo added;
    added.regType = QStringLiteral("D");
    added.count = 1;
    driver->AddListReadVar(&added);
    info.scanDone = 1;
    driver->ScanCount = 3;

    const QList<ReadItem> items = ReadItems({ { "D", 100, 2 }, { "M", 3, 2 } });
    EXPECT_EQ(driver->ReCreatReadVarList(&items), 2);
    EXPECT_EQ(BlocksOf(driver->ReadVarList),
              (std::vector<Block> { { "M", 0, 1 }, { "D", 100, 2 } }));
    EXPECT_EQ(info.scanDone, 0);
    EXPECT_EQ(driver->ScanCount, 0);
}

TEST_F(RebuildTest, AnEmptyInputClearsTheListAndLeavesTheScanAlone)
{
    const QList<ReadItem> items = ReadItems({ { "D", 0, 1 } });
    driver->ReCreatReadVarList(&items);
    info.scanDone = 1;
    driver->ScanCount = 2;

    const QList<ReadItem> none;
    EXPECT_EQ(driver->ReCreatReadVarList(&none), 0);
    EXPECT_TRUE(driver->ReadVarList.isEmpty());
    EXPECT_EQ(info.scanDone, 1);
    EXPECT_EQ(driver->ScanCount, 2);
}

TEST_F(RebuildTest, OnlySkippedItemsStillRestartTheScan)
{
    info.scanDone = 1;
    const QList<ReadItem> items = ReadItems({ { "Z", 0, 1 } });
    EXPECT_EQ(driver->ReCreatReadVarList(&items), 0);
    EXPECT_EQ(info.scanDone, 0);
}

TEST_F(RebuildTest, NoListOrNoSettingsDoesNothing)
{
    const QList<ReadItem> items = ReadItems({ { "D", 0, 1 } });
    driver->ReCreatReadVarList(&items);
    info.scanDone = 1;

    EXPECT_EQ(driver->ReCreatReadVarList(nullptr), 0);
    EXPECT_EQ(driver->ReadVarList.size(), 1);

    Delta_DVP_Series fresh;
    EXPECT_EQ(fresh.ReCreatReadVarList(&items), 0);
    EXPECT_TRUE(fresh.ReadVarList.isEmpty());
    EXPECT_EQ(info.scanDone, 1);
}

} // namespace
