#ifndef DVP_HOST_POLL_REQUEST_REPLY_H
#define DVP_HOST_POLL_REQUEST_REPLY_H

// A request's reply for a caller that waits for it on a thread of its own (the page's HTTP
// handlers): queued with Options(), it is settled exactly once by the session's callback, and
// Wait returns as soon as it is, or at the caller's bound.

#include "host/poll/poll_session.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class RequestReply : public std::enable_shared_from_this<RequestReply>
{
public:
    static std::shared_ptr<RequestReply> Make() { return std::make_shared<RequestReply>(); }

    // The options to queue the request with; the reply lives as long as the session holds
    // the callback, whoever stops waiting.
    RequestOptions Options(const QString &origin)
    {
        RequestOptions options;
        options.origin = origin;
        std::shared_ptr<RequestReply> self = shared_from_this();
        options.settled = [self](const HostRequest &request) { self->Settle(request); };
        return options;
    }

    // Waits until settled, at most `ms`, looking at `stop` every 100 ms; the outcome so far
    // (pending when it is not settled).
    HostRequest Wait(int ms, const std::function<bool()> &stop = {})
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::unique_lock<std::mutex> lock(m_mutex);
        while (m_request.Pending() && std::chrono::steady_clock::now() < deadline
               && !(stop && stop())) {
            m_settled.wait_until(
                lock,
                std::min(deadline,
                         std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
        }
        return m_request;
    }

private:
    void Settle(const HostRequest &request)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_request = request;
        }
        m_settled.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_settled;
    HostRequest m_request;
};

#endif // DVP_HOST_POLL_REQUEST_REPLY_H
