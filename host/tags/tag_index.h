#ifndef DVP_HOST_TAGS_TAG_INDEX_H
#define DVP_HOST_TAGS_TAG_INDEX_H

// The PLC elements tags stand on, keyed alike everywhere, and the runs of adjacent elements
// that make poll-list items out of a set of them. (Which tags a change of the session's
// elements touches is host/poll's TagMap, over the element table's layout.)
//
// An element is one bit, one 16-bit register, or one 32-bit counter ("32CV200" is element 200
// of 32CV), of one register type at one station, as host/items counts them.

#include "host/tags/tag.h"

#include <QList>
#include <vector>

// One element: a station, a register type, an element number.
quint64 ElementKey(int station, const RegisterType &type, int element);

struct ElementRef
{
    int station = 0;
    const RegisterType *type = nullptr;
    int element = 0;
    bool stationWritten = false; // the items made show the station ("2/D100")
};

// The elements as items: sorted by station, type and element, each once, runs of adjacent
// elements of one station and type joined into one item, never across a range boundary
// (D4096, M1536), so each run is read as the PLC's map lays it out, and of at most
// kMaxRunElements (the largest block a request takes): the session keeps its bookkeeping per
// item, so shorter items keep the work of each answer small, and the driver merges adjacent
// items into its blocks all the same.
constexpr size_t kMaxRunElements = 100;
QList<Item> ElementRuns(std::vector<ElementRef> elements);

#endif // DVP_HOST_TAGS_TAG_INDEX_H
