#ifndef DVP_PLANNING_ONCE_READ_H
#define DVP_PLANNING_ONCE_READ_H

// One-shot reads: a host request to read a range once, cut into entries of the read lists' form
// (bit types in whole groups of 8 from a multiple of 8, at most ComInfo.blockSize groups or
// registers each) for OnceReadVarList.

#include "protocol/register_types.h"

#include <QVector>

// One entry: `start` in elements (bits for bit types), `count` in groups of 8 bits for bit types,
// else registers or counters.
struct ReadPiece
{
    int start;
    int count;
};

// The entries for reading `count` elements from `start`: the part inside the type's area, bits
// widened to the groups they touch, cut every `blockSize` groups or elements (blockSize 0 or
// negative counts as 1). None for a non-positive count or a range wholly outside the area.
// AddListOnceReadVar leaves the caller's record describing the last of them (start and count
// as given when there is none).
QVector<ReadPiece> CutOnceRead(const RegisterType &type, int start, int count, int blockSize);

#endif // DVP_PLANNING_ONCE_READ_H
