#ifndef DVP_HOST_SERVE_LIVE_SERVER_H
#define DVP_HOST_SERVE_LIVE_SERVER_H

// host/serve/ holds dvp serve: the live page, its API and its safety rules.

// The HTTP side of `dvp serve`, on cpp-httplib: the page and its scripts out of the Qt resource
// built into dvp, the JSON API, and the push stream of Server-Sent Events.
//
//   GET  /                 the page (/app.js, /style.css, /chart.min.js beside it)
//   GET  /api/config       items, settings, read-only and token flags, for the page
//   GET  /api/values       the values object of `dvp poll --json`
//   GET  /api/stats        the line statistics
//   GET  /api/trace        the last 50 transactions, decoded
//   GET  /api/events       text/event-stream: an "update" event a few times a second
//   POST /api/write        {"item": "D100", "value": 5}: answers once the PLC has (or not)
//   POST /api/read-once    {"item": "D100"}: answers with the value once it has been read
//
// Writes and one-shot reads pass the rules of http_guard.h. Bad input is answered with a 4xx
// and {"error": "..."} and changes nothing; every refused request is logged on stderr with its
// source address. Connections are taken in through connection_gate.h: a request's headers come
// in a bounded time, a source holds a bounded number of connections, and the threads that
// answer stay free for requests that are all there.

#include "host/serve/event_hub.h"
#include "host/serve/http_guard.h"

#include <QString>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class GatedServer;
class LiveState;
class PollSession;

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

class LiveServer
{
public:
    // Bodies above this are refused with 413 before they are read.
    static constexpr int kMaxBody = 4096;
    // Updates pushed per second at most.
    static constexpr int kUpdatesPerSecond = 4;
    // Open event streams at most: each holds a server thread, and the API must keep some.
    static constexpr int kMaxStreams = 32;

    LiveServer(PollSession &session, LiveState &state, const GuardConfig &guard);
    ~LiveServer(); // stops
    LiveServer(const LiveServer &) = delete;
    LiveServer &operator=(const LiveServer &) = delete;

    // Binds the listening socket (a port of 0 picks a free one); false with *error when the
    // address cannot be bound. Bound() then has the actual port.
    bool Bind(QString *error);
    const HttpBind &Bound() const { return m_guard.bind; }
    // Serves on threads of its own until Stop.
    void Start();
    // Ends every event stream, stops listening, joins the threads. Safe to call twice.
    void Stop();

private:
    void Route();
    void ServeResource(const char *path, const char *type);
    void HandleWrite(const httplib::Request &req, httplib::Response &res);
    void HandleReadOnce(const httplib::Request &req, httplib::Response &res);
    void HandleEvents(const httplib::Request &req, httplib::Response &res);
    bool Guard(const httplib::Request &req, httplib::Response &res, GuardedAction action);
    void Log(const httplib::Request &req, const httplib::Response &res);
    // A write the session refused or gave up is logged with its outcome, as refusals of the
    // HTTP layer are: the page's user sees it, the one who reads the log does too.
    void PublishLoop();
    int AnswerWaitMs() const;

    PollSession &m_session;
    LiveState &m_state;
    GuardConfig m_guard;
    EventHub m_hub;
    std::unique_ptr<GatedServer> m_server;
    std::thread m_listenThread;
    std::thread m_publishThread;
    std::mutex m_stopMutex;
    std::condition_variable m_stopWake;
    bool m_stopping = false;
    bool m_publishNow = false; // a stream opened: publish without waiting for the tick
    bool m_started = false;
};

#endif // DVP_HOST_SERVE_LIVE_SERVER_H
