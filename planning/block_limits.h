#ifndef DVP_PLANNING_BLOCK_LIMITS_H
#define DVP_PLANNING_BLOCK_LIMITS_H

// The limits every cut of a host request obeys: the host's block size, and the elements a
// register type's mirror area holds, counted as reads count them.

#include "deltadvp/records.h"
#include "protocol/register_types.h"

#include <QtGlobal>

// Registers (or groups of 8 bits) per request. A host that leaves blockSize at 0 or sets it
// negative gets single-unit requests rather than a division by zero.
inline int EffectiveBlockSize(const ComInfo &info)
{
    return info.blockSize > 0 ? info.blockSize : 1;
}

// Elements [first, end) of the type's mirror area as read requests number them: bits, registers,
// or for "32CV" the counters C200 upwards, two area words each. Requests for anything outside
// are never planned: the PLC has no such elements and the mirror could not keep them.
struct ElementSpan
{
    qint64 first;
    qint64 end;
};

inline ElementSpan AreaElements(const RegisterType &type)
{
    const int unitsPerElement = type.kind == RegKind::Counter32 ? 2 : 1;
    return { type.firstElement, type.firstElement + type.areaUnits / unitsPerElement };
}

// The part of [start, start + count) that lies inside the area; count 0 when none does.
inline ElementSpan ClipToArea(const RegisterType &type, qint64 start, qint64 count)
{
    const ElementSpan area = AreaElements(type);
    const qint64 first = qMax(start, area.first);
    const qint64 end = qMin(start + count, area.end);
    return first < end ? ElementSpan { first, end } : ElementSpan { first, first };
}

// Whether any element of an entry in the read lists' form (bit types counted in groups of 8)
// lies inside its area. An entry that reaches none has no request worth sending.
inline bool ReachesArea(const RegisterType &type, const VarInfo &var)
{
    const qint64 unit = IsBitType(type) ? 8 : 1;
    const ElementSpan span = ClipToArea(type, var.start, unit * var.count);
    return span.first < span.end;
}

#endif // DVP_PLANNING_BLOCK_LIMITS_H
