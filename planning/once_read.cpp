#include "planning/once_read.h"

#include "driver/driver.h"
#include "planning/block_limits.h"

#include <algorithm>

QVector<ReadPiece> CutOnceRead(const RegisterType &type, int start, int count, int blockSize)
{
    QVector<ReadPiece> pieces;
    if (count <= 0)
        return pieces;
    ElementSpan span = ClipToArea(type, start, count);
    if (span.first == span.end)
        return pieces;
    qint64 unit = 1;
    if (IsBitType(type)) {
        // Whole groups of 8: the read lists' form of a bit range.
        span.first -= span.first % 8;
        span.end = (span.end + 7) / 8 * 8;
        unit = 8;
    }
    const qint64 step = unit * (blockSize > 0 ? blockSize : 1);
    for (qint64 first = span.first; first < span.end; first += step) {
        const qint64 units = (qMin(first + step, span.end) - first) / unit;
        pieces.append({ static_cast<int>(first), static_cast<int>(units) });
    }
    return pieces;
}

namespace {

// The whole of a read in the read lists' form, uncut: bits widened to the groups they touch.
ReadPiece WholeRead(const RegisterType &type, int start, int count)
{
    if (!IsBitType(type))
        return { start, count };
    const qint64 groups = (start % 8 + qint64(count) + 7) / 8;
    return { start - start % 8, static_cast<int>(qMin<qint64>(groups, INT_MAX)) };
}

bool SameEntry(const VarInfo &a, const VarInfo &b)
{
    return a.ownerId == b.ownerId && a.itemId == b.itemId && a.station == b.station
        && a.regType == b.regType && a.start == b.start && a.count == b.count;
}

} // namespace

int Delta_DVP_Series::AddListOnceReadVar(VarInfo *var)
{
    const ComInfo *const info = comInfo;
    if (!var || !info || var->start < 0)
        return 0;
    const RegisterType *type = FindRegisterType(var->regType);
    if (!type) {
        // No request could ever be built for it; it would only wait on the list.
        std::lock_guard<DriverMutex> lock(ListMutex);
        return OnceReadVarList.size();
    }
    var->stateA = 0;
    var->stateB = 0;
    if (!info->multiStation)
        var->station = info->stationNo;
    QVector<ReadPiece> pieces
        = CutOnceRead(*type, var->start, var->count, EffectiveBlockSize(*info));
    if (pieces.isEmpty() && var->count > 0) {
        // Nothing of it lies in the area, yet the host waits for its report like any read's:
        // queued whole, it is reported given up from the poll loop when its turn comes.
        pieces.append(WholeRead(*type, var->start, var->count));
    }

    std::lock_guard<DriverMutex> lock(ListMutex);
    for (const ReadPiece &piece : pieces) {
        // Once the list is full every further piece would be dropped anyway.
        if (OnceReadVarList.size() >= kListLimit)
            break;
        var->start = piece.start;
        var->count = piece.count;
        const bool pending = std::any_of(OnceReadVarList.cbegin(), OnceReadVarList.cend(),
                                         [var](const VarInfo &e) { return SameEntry(e, *var); });
        if (!pending)
            OnceReadVarList.append(*var);
    }
    if (!pieces.isEmpty()) {
        // The record ends up describing the last piece, whether or not it was queued.
        var->start = pieces.last().start;
        var->count = pieces.last().count;
    }
    return OnceReadVarList.size();
}
