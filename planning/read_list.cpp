#include "planning/read_list.h"

#include "driver/driver.h"
#include "planning/block_limits.h"
#include "protocol/register_types.h"

#include <QHash>
#include <algorithm>
#include <vector>

namespace {

// A stretch of one item, at most one request long: bits for bit types, else registers or
// counters.
struct Piece
{
    qint64 start;
    qint64 count;
    int item;
};

struct Group
{
    bool bits = false;
    std::vector<Piece> pieces;
};

// Appends the pieces of item `index` of at most `limit` elements each, from the part of the
// item that lies in its area.
void CutItem(const RegisterType &type, const ReadItem &item, int index, qint64 limit,
             std::vector<Piece> &out)
{
    const ElementSpan span = ClipToArea(type, item.start, item.count);
    for (qint64 start = span.first; start < span.end; start += limit)
        out.push_back({ start, qMin(limit, span.end - start), index });
}

class BlockWriter
{
public:
    BlockWriter(const QList<ReadItem> &items, const ComInfo &info, QList<VarInfo> &out)
        : items_(items)
        , info_(info)
        , out_(out)
    {
    }

    // Merges one group, sorted by start, into blocks of at most `limit` elements (bits for a
    // bit group), gaps included, and appends them.
    void Merge(const std::vector<Piece> &pieces, bool bits, qint64 limit)
    {
        if (pieces.empty())
            return;
        const qint64 unit = bits ? 8 : 1;
        Open(pieces.front(), bits);
        for (auto it = pieces.begin() + 1; it != pieces.end(); ++it) {
            const qint64 blockEnd = start_ + unit * count_;
            const qint64 end = it->start + it->count;
            if (it->start < blockEnd && end <= blockEnd)
                continue; // covered
            const qint64 width = end - start_;
            if (width > limit) {
                Close();
                Open(*it, bits);
            } else {
                count_ = bits ? (width + 7) / 8 : width;
            }
        }
        Close();
    }

private:
    // A bit block starts on the group holding its first bit and counts the groups it touches.
    void Open(const Piece &piece, bool bits)
    {
        first_ = piece;
        const qint64 skew = bits ? piece.start % 8 : 0;
        start_ = piece.start - skew;
        count_ = bits ? (skew + piece.count + 7) / 8 : piece.count;
    }

    void Close()
    {
        const ReadItem &item = items_.at(first_.item);
        VarInfo var;
        var.ownerId = 0;
        var.itemId = -1;
        var.operation = 0;
        var.hostParamA = info_.hostParamA;
        var.hostParamB = info_.hostParamB;
        var.regType = item.regType;
        var.hostText = item.hostText;
        var.station = info_.multiStation ? item.station : info_.stationNo;
        var.start = static_cast<int>(start_);
        var.count = static_cast<int>(count_);
        out_.append(var);
    }

    const QList<ReadItem> &items_;
    const ComInfo &info_;
    QList<VarInfo> &out_;
    Piece first_ {};
    qint64 start_ = 0;
    qint64 count_ = 0;
};

qint64 PieceLimit(const RegisterType &type, int blockSize)
{
    return IsBitType(type) ? 8 * qint64(blockSize) : blockSize;
}

void SortByStart(std::vector<Piece> &pieces)
{
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const Piece &a, const Piece &b) { return a.start < b.start; });
}

const RegisterType *PolledType(const ReadItem &item)
{
    if (item.start < 0 || item.count <= 0)
        return nullptr;
    return FindRegisterType(item.regType);
}

void PlanOneStation(const QList<ReadItem> &items, int blockSize, BlockWriter &writer)
{
    std::vector<Piece> groups[kRegisterTypeCount];
    for (int i = 0; i < items.size(); ++i) {
        const RegisterType *type = PolledType(items.at(i));
        if (type) {
            CutItem(*type, items.at(i), i, PieceLimit(*type, blockSize),
                    groups[RegisterTypeIndex(*type)]);
        }
    }
    for (const RegisterType &type : kRegisterTypes) {
        std::vector<Piece> &group = groups[RegisterTypeIndex(type)];
        SortByStart(group);
        writer.Merge(group, IsBitType(type), PieceLimit(type, blockSize));
    }
}

void PlanPerStation(const QList<ReadItem> &items, int blockSize, BlockWriter &writer)
{
    std::vector<Group> groups;
    QHash<int, int> groupOfKey;
    for (int i = 0; i < items.size(); ++i) {
        const ReadItem &item = items.at(i);
        const RegisterType *type = PolledType(item);
        if (!type)
            continue;
        // 255, not 256: station 255 of one type and station 0 of the next share a key.
        const int key = RegisterTypeIndex(*type) * 255 + item.station;
        auto found = groupOfKey.constFind(key);
        if (found == groupOfKey.constEnd()) {
            found = groupOfKey.insert(key, static_cast<int>(groups.size()));
            groups.push_back(Group { IsBitType(*type), {} });
        }
        CutItem(*type, item, i, PieceLimit(*type, blockSize), groups[found.value()].pieces);
    }
    for (Group &group : groups) {
        // Within a key the piece filed last goes first, also among equal starts.
        std::reverse(group.pieces.begin(), group.pieces.end());
        SortByStart(group.pieces);
        writer.Merge(group.pieces, group.bits, group.bits ? 8 * qint64(blockSize) : blockSize);
    }
}

} // namespace

QList<VarInfo> PlanReadList(const QList<ReadItem> &items, const ComInfo &info)
{
    QList<VarInfo> blocks;
    BlockWriter writer(items, info, blocks);
    if (info.multiStation)
        PlanPerStation(items, EffectiveBlockSize(info), writer);
    else
        PlanOneStation(items, EffectiveBlockSize(info), writer);
    return blocks;
}

int Delta_DVP_Series::ReCreatReadVarList(const QList<ReadItem> *items)
{
    ComInfo *const info = comInfo;
    if (!items || !info)
        return 0;
    std::lock_guard<DriverMutex> lock(ListMutex);
    ReadVarList.clear();
    if (items->isEmpty())
        return 0;
    ScanCount = 0;
    info->scanDone = 0;
    ReadVarList = PlanReadList(*items, *info);
    return ReadVarList.size();
}
