#ifndef DVP_HOST_SERVE_CONNECTION_GATE_H
#define DVP_HOST_SERVE_CONNECTION_GATE_H

// The connection handling of `dvp serve`: cpp-httplib's server, with the waiting for a request's
// headers taken off its threads.
//
// cpp-httplib serves each connection on a pool thread from its first byte, so connections that
// send their header lines slowly hold every thread and the page and the API go dark. Here one
// gate thread waits, with poll(), for every connection's request line and headers; only a
// complete header is handed to a worker thread, which answers it and gives a kept-alive
// connection back to the gate. So:
//   - a request's line, headers and body (as far as its Content-Length announces one the server
//     takes) must be complete within headerSeconds of the connection's opening (or of its
//     previous answer), in total however slowly they trickle;
//   - one source address holds at most perSource connections, open or waiting;
//   - at most pending connections wait for their headers; past that the one waiting longest
//     is dropped for the newcomer;
//   - the workers serve only requests that are all there: they stay free for the API and the
//     page, whatever idle connections do.
// A connection refused for any of these is answered with a short HTTP error where it can still
// be written and is reported through the refusal callback with its source.

#include "host/cli/log_throttle.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ConnectionLimits
{
    int headerSeconds = 5; // request line, headers and body, in total
    int perSource = 64; // connections of one source address, open or waiting
    int pending = 512; // connections waiting for their headers, every source
    int workers = 64; // threads that answer complete requests
    int maxHeaderBytes = 8192; // a request line and headers larger are refused
};

class GatedServer : public httplib::Server
{
public:
    // Called for each refused connection (rate-limited per source and status): the source as
    // "ADDRESS:PORT", the HTTP status sent and the reason in words.
    using RefusalLog
        = std::function<void(const std::string &source, int status, const std::string &reason)>;

    GatedServer(const ConnectionLimits &limits, RefusalLog log);
    ~GatedServer() override;
    GatedServer(const GatedServer &) = delete;
    GatedServer &operator=(const GatedServer &) = delete;

    const ConnectionLimits &Limits() const { return m_limits; }
    // Ends the connections waiting at the gate and joins the workers once their requests are
    // answered. Call after stop(); safe to call twice.
    void StopGate();
    // "ADDRESS:PORT" of the connection the calling worker thread is answering; empty on any
    // other thread. For the log of requests the library refuses before it knows their source.
    std::string CurrentSource() const;

    struct Connection;

private:
    using Clock = std::chrono::steady_clock;
    using ConnectionPtr = std::shared_ptr<Connection>;

    bool process_and_close_socket(socket_t sock) override;

    void GateLoop();
    void Admit(const ConnectionPtr &connection);
    bool ReadSome(Connection &connection);
    void Dispatch(const ConnectionPtr &connection);
    void Serve(const ConnectionPtr &connection);
    void Refuse(Connection &connection, int status, const std::string &reason);
    void Close(Connection &connection);
    void Wake();

    ConnectionLimits m_limits;
    RefusalLog m_log;
    LogThrottle m_logThrottle; // by "ADDRESS STATUS"
    socket_t m_wake = INVALID_SOCKET; // wakes the gate thread: an eventfd, on Windows a socket
    std::unique_ptr<httplib::ThreadPool> m_workers;
    std::thread m_gateThread;

    mutable std::mutex m_mutex; // guards everything below
    bool m_stopping = false;
    std::vector<ConnectionPtr> m_arrivals; // for the gate thread to take up
    std::map<std::string, int> m_perSource; // open connections per source address
    std::map<std::thread::id, std::string> m_serving; // worker thread -> source
};

#endif // DVP_HOST_SERVE_CONNECTION_GATE_H
