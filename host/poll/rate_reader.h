#ifndef DVP_HOST_POLL_RATE_READER_H
#define DVP_HOST_POLL_RATE_READER_H

// Poll rates: the groups of a RatePlan (host/tags/tag_rates.h) read on their intervals through
// the session's one-shot reads, so a tag with interval-ms above the scan costs the line nothing
// between its reads. A group is read at the start and then one interval after its last read
// began; while a read of it is out, none other is asked for. Its registers sit in the element
// table beside the cyclic ones (PollSession::SetOwnReads), stale only after two intervals.

#include "host/poll/poll_session.h"
#include "host/tags/tag_rates.h"

#include <QElapsedTimer>
#include <QTimer>
#include <memory>
#include <mutex>

class RateReader
{
public:
    static constexpr int kTickMs = 20; // how often due groups are looked for

    explicit RateReader(PollSession &session);
    ~RateReader();
    RateReader(const RateReader &) = delete;
    RateReader &operator=(const RateReader &) = delete;

    // The groups read from now on (the start, a reload); reads still out of the groups before
    // settle unseen.
    void SetGroups(const QList<RateGroup> &groups);
    // Reads on a timer of the calling thread's event loop, until Stop.
    void Start();
    void Stop();

    // The items of the groups and their stale ages (two intervals), for SetOwnReads.
    static void OwnReads(const QList<RateGroup> &groups, QList<Item> *items,
                         QVector<int> *staleAgesMs);

private:
    struct State
    {
        std::mutex mutex;
        int generation = 0; // one more for every SetGroups
        QList<RateGroup> groups;
        RateSchedule schedule;
        std::vector<int> out; // reads of each group still out
        QElapsedTimer clock;
    };
    void Tick();

    PollSession &m_session;
    std::shared_ptr<State> m_state; // shared with the reads' callbacks
    QTimer m_timer;
};

#endif // DVP_HOST_POLL_RATE_READER_H
