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

bool SameEntry(const VarInfo &a, const VarInfo &b)
{
    return a.ownerId == b.ownerId && a.itemId == b.itemId && a.station == b.station
        && a.regType == b.regType && a.start == b.start && a.count == b.count;
}

} // namespace

int Delta_DVP_Series::AddListOnceReadVar(VarInfo *var)
{
    if (!var || !comInfo || var->start < 0)
        return 0;
    const RegisterType *type = FindRegisterType(var->regType);
    if (!type) {
        // No request could ever be built for it; it would only wait on the list.
        std::lock_guard<DriverMutex> lock(ListMutex);
        return OnceReadVarList.size();
    }
    var->stateA = 0;
    var->stateB = 0;
    if (!comInfo->multiStation)
        var->station = comInfo->stationNo;
    const QVector<ReadPiece> pieces
        = CutOnceRead(*type, var->start, var->count, EffectiveBlockSize(*comInfo));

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
