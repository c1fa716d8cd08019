#ifndef DVP_HOST_POLL_TAG_WRITE_H
#define DVP_HOST_POLL_TAG_WRITE_H

// A tag's write through the poll session, the same for every front end that writes tags
// (MQTT, the page): the value in engineering units encoded by the tag's one rule (host/tags),
// then one request of the tag's registers. A bit of a register (D100.3) is a read-modify-write:
// a one-shot read of the register, the register written back with the bit set or cleared, and a
// one-shot read after it; the outcome says so when that read shows other bits changed around
// the write, since a PLC program writing the register at the same time may have lost its change.

#include "host/poll/poll_session.h"
#include "host/tags/tag.h"

#include <QString>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

struct TagWriteResult
{
    // The write's request (served, given up, refused, expired); for a bit of a register whose
    // read before the write failed, that read, and nothing was written.
    HostRequest request;
    QString note; // for a bit of a register: the other bits changed around the write
    // The one wording: RequestOutcomeText, with the note after it.
    QString Text() const;
};
using TagWriteDone = std::function<void(const TagWriteResult &)>;

// Queues the write of `value` (engineering units) to `tag`; `done` comes once, on the poll
// thread, when it settles. `options` gives the origin and deadline (its callback is replaced).
// false with one line in *error, and nothing queued, when the value is refused (NaN, outside
// the limits, beyond the raw type): whether the tag may be written at all is the front end's.
bool WriteTag(PollSession &session, const Tag &tag, double value, RequestOptions options,
              TagWriteDone done, QString *error);

// A tag write's outcome for a caller that waits for it on a thread of its own (the page's HTTP
// handlers), as RequestReply is for a plain request: Done() is handed to WriteTag, Wait returns
// as soon as it came, or at the caller's bound.
class TagWriteReply : public std::enable_shared_from_this<TagWriteReply>
{
public:
    static std::shared_ptr<TagWriteReply> Make() { return std::make_shared<TagWriteReply>(); }

    // The callback for WriteTag; the reply lives as long as the session holds it.
    TagWriteDone Done()
    {
        std::shared_ptr<TagWriteReply> self = shared_from_this();
        return [self](const TagWriteResult &result) { self->Settle(result); };
    }

    // Waits until done, at most `ms`, looking at `stop` every 100 ms; the outcome so far (its
    // request pending when it is not done).
    TagWriteResult Wait(int ms, const std::function<bool()> &stop = {})
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_done && std::chrono::steady_clock::now() < deadline && !(stop && stop())) {
            m_settled.wait_until(
                lock,
                std::min(deadline,
                         std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
        }
        return m_result;
    }

private:
    void Settle(const TagWriteResult &result)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_result = result;
            m_done = true;
        }
        m_settled.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_settled;
    TagWriteResult m_result;
    bool m_done = false;
};

#endif // DVP_HOST_POLL_TAG_WRITE_H
