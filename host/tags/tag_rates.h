#ifndef DVP_HOST_TAGS_TAG_RATES_H
#define DVP_HOST_TAGS_TAG_RATES_H

// Poll rates: tags with an interval (interval-ms) are read on their interval through one-shot
// reads, not on every scan, so a slow tag costs the line nothing between its reads. The plan
// splits the elements into the cyclic list (the items, and the tags read every scan) and one
// group per interval; an element two tags need is read at the faster of their rates (a tag
// read every scan makes it cyclic). The schedule says which groups are due.

#include "host/tags/tag.h"

#include <QList>
#include <vector>

struct RateGroup
{
    int intervalMs = 0;
    QList<Item> items; // read together, one one-shot read each, every intervalMs
};

struct RatePlan
{
    QList<Item> cyclic; // the items, then the runs of the tags read every scan
    QList<RateGroup> groups; // by interval, shortest first
};

// The plan for `items` (read every scan, as given) and the tags' elements beyond them.
RatePlan PlanPollRates(const QList<Tag> &tags, const QList<Item> &items);

// When each group is read: at the start, then every interval from its first read on (so its
// period is the interval, not the interval plus the read), never while a read of it is still
// out (a read slower than its interval starts again when it settles).
class RateSchedule
{
public:
    RateSchedule() = default;
    RateSchedule(const QList<RateGroup> &groups, qint64 nowMs);

    // The groups due at `nowMs` with no read out, each then marked as being read.
    std::vector<int> TakeDue(qint64 nowMs);
    // The read of a group settled (served, given up or refused).
    void Settled(int group);
    // Milliseconds from `nowMs` until the next group falls due (0: one is due; -1: none will
    // be until a read settles, or there are no groups).
    qint64 UntilNextMs(qint64 nowMs) const;

private:
    struct Slot
    {
        qint64 intervalMs = 0;
        qint64 nextMs = 0; // due from then
        bool out = false; // a read is out
        bool started = false; // read once: its phase is set
    };
    std::vector<Slot> m_slots;
};

#endif // DVP_HOST_TAGS_TAG_RATES_H
