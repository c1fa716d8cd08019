#ifndef DVP_PLANNING_READ_LIST_H
#define DVP_PLANNING_READ_LIST_H

// planning/ holds the read-list planning of the library; it includes the library's folders
// (deltadvp/, protocol/, address/, driver/, planning/, cache/, exports/).

// Planning of the cyclic read list. The host's polled values become block reads: values of one
// register type (and, with per-variable stations, of one station) sorted by element number and
// merged across gaps into blocks of at most ComInfo.blockSize registers or groups of 8 bits,
// bit types in whole groups starting on a multiple of 8.
//
// Items whose type is none of the ten, whose start or count is negative or whose count is 0,
// and whatever part of an item lies outside its type's area, are not polled.

#include "deltadvp/records.h"

#include <QList>

// The blocks for `items` under the settings `info`, in polling order:
//  - one station (multiStation 0): all "X" blocks in ascending order, then "Y", ... "32CV";
//  - per-station: grouped by the key type index * 255 + station, the groups in the order the
//    items first name them, each in ascending order. Station 255 of one type and station 0 of
//    the next share a key and so a group, merged by the rule of the type that came first.
// Pieces with equal starts keep their item order under one station; per station the later
// item's piece comes first. A block carries the fields of its first piece, count grown.
QList<VarInfo> PlanReadList(const QList<ReadItem> &items, const ComInfo &info);

#endif // DVP_PLANNING_READ_LIST_H
