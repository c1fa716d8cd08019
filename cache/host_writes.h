#ifndef DVP_CACHE_HOST_WRITES_H
#define DVP_CACHE_HOST_WRITES_H

// Host writes: a screen's value bytes cut into write descriptors for WriteVarList, each one
// request long (a "D" piece crossing D4096 still goes out as two).

#include "protocol/register_types.h"

#include <QByteArray>
#include <QVector>

// One write descriptor: `count` elements from `start` (counter halves for "32CV", whose start is
// a counter number), carrying the host's value bytes from `dataOffset` on.
struct WritePiece
{
    int start;
    int count;
    int dataOffset;
};

// The descriptors of a write of `count` elements from `address`, cut at the end of the type's
// area (nothing when the start lies outside it or count is not positive):
//  - bit types: one per element;
//  - "D", "TV", "CV": runs of at most blockSize registers;
//  - "32CV": runs of whole counters, at most blockSize halves rounded down to an even number
//    but never fewer than 2, since a request can only start on a counter; an odd count's last
//    half goes alone at the end.
// blockSize 0 or negative counts as 1.
QVector<WritePiece> CutHostWrite(const RegisterType &type, int address, int count, int blockSize);

// The `length` value bytes of `data` from `from`, bytes beyond its end taken as 0.
QByteArray PieceBytes(const QByteArray &data, int from, int length);

#endif // DVP_CACHE_HOST_WRITES_H
