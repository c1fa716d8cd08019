#ifndef DVP_HOST_SERVE_EVENT_HUB_H
#define DVP_HOST_SERVE_EVENT_HUB_H

// The push side of the live page: one publisher (the page's update clock) hands each update to
// every open event stream. Streams never hold the hub's lock while writing to a socket, and a
// stream that falls behind skips to the newest update instead of queueing the old ones, so a slow
// browser costs memory for one update only and never slows the publisher or the poll loop.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

class EventHub
{
public:
    // Replaces the current update; every waiting stream wakes up.
    void Publish(std::string event, std::string data);

    // Waits until an update newer than *seen is published, the hub closes or `wait` passes.
    // Returns true with the update as a Server-Sent Events record in *record and *seen
    // advanced; false on time-out or close (Closed() tells which).
    bool WaitNext(std::uint64_t *seen, std::string *record, std::chrono::milliseconds wait);

    // Ends every stream: waiters wake up and WaitNext returns false from then on.
    void Close();
    bool Closed() const;

    int Streams() const;
    // The id of the last update published: a stream that starts from it gets only what is
    // published after it opened, never an update built before.
    std::uint64_t CurrentId() const;
    // Counts a stream in, unless `limit` are open already; StreamClosed when it ends.
    bool TryOpenStream(int limit);
    void StreamClosed();

    // One SSE record: "event: NAME", "id: N" and "data: ..." lines, a blank line after.
    static std::string Record(const std::string &event, std::uint64_t id, const std::string &data);

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::uint64_t m_id = 0;
    std::string m_record;
    bool m_closed = false;
    int m_streams = 0;
};

#endif // DVP_HOST_SERVE_EVENT_HUB_H
