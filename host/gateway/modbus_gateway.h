#ifndef DVP_HOST_GATEWAY_MODBUS_GATEWAY_H
#define DVP_HOST_GATEWAY_MODBUS_GATEWAY_H

// host/gateway/ holds the Modbus TCP gateway of dvp serve.

// The Modbus TCP front end of `dvp serve`: SCADA, historians and HMIs read and write the serial
// PLC through the one poll session of the process, never through a line of their own.
//
// - A read whose elements are all current in the session's element table (good by its stale
//   age, and no write from any front end since they were read) is answered at once with the
//   values the PLC sent. Any other read is a one-shot read through the session, answered with
//   what its answer carried; reads arriving while one is pending that lie inside its range wait
//   for it instead of asking again.
// - Every request is answered by the answer deadline (`answerMs`): from the PLC, or with
//   exception 0B. A write not on the line by then is withdrawn and never sent; one on the line
//   is answered with what the PLC made of it. While the PLC does not answer (or the line is
//   lost) what the table cannot answer gets 0B at once, and a client's write repeated while
//   the same write is pending joins it instead of going out twice.
// - A range clients ask for again and again joins the cyclic poll list (a rebuild), and leaves
//   it when nobody asked for it for a while; at most `learnMax` such ranges.
// - A write goes through the session's write queue and is answered only when served; given up
//   it is answered with exception 0B, refused with 06 (the driver's list is full) or 04.
// - Bounded: connections (beyond the limit a client is closed at once and logged), requests in
//   flight per connection (beyond it the connection is not read until answers go out), the
//   answers waiting unsent per connection (likewise; a client that takes none of them for the
//   stall time is closed), a partial frame that stalls, an idle connection; a client outside
//   the allow list is closed and logged.
//
// Threads. The listening socket, the one-shot reads, the writes, the learned ranges and the
// housekeeping of the poll list live on the thread of the Qt event loop that created the
// gateway. The connections are spread over `ioThreads` I/O threads (GatewayWorker), each of
// which owns its sockets, frames their requests, answers mirror reads and refusals itself and
// hands every other request to the gateway's thread, which hands the answer back. The session's
// observer calls come on the poll thread and are handed to the gateway's thread too.
//
// Locks, each held briefly and never while another is taken or the session or driver called:
// m_sharedMutex (the poll list in force, the learned ranges, the recent writes, the client
// count, the limits), m_countersMutex (the statistics), m_inboxMutex (what is handed to the
// gateway's thread) and each worker's own mail lock.

#include "host/gateway/gateway_plan.h"
#include "host/gateway/mbap.h"
#include "host/poll/poll_session.h"

#include "host/poll/session_sync.h"
#include "host/cli/log_throttle.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QTimer>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <vector>

class GatewayServer;
class GatewayWorker;

struct GatewayConfig
{
    QHostAddress address = QHostAddress::LocalHost;
    QString host = QStringLiteral("127.0.0.1");
    int port = 1502; // 0 picks a free one
    QList<QPair<QHostAddress, int>> allow; // empty: every client
    bool readOnly = false;
    int maxClients = 32;
    int maxInFlight = 16; // requests of one connection waiting for their answer
    int idleMs = 60000; // a connection with no request for this long is closed
    int stallMs = 5000; // a frame begun and not completed within this is closed
    int maxAgeMs = 0; // table answers at most this old beside the stale age; 0: the stale age
    int answerMs = 1500; // every request is answered within this: from the PLC, or 0B
    int learnMax = 32; // ranges learned into the poll list
    int learnAfter = 2; // reads of a range not in the mirror before it is learned
    int learnTtlMs = 60000; // a learned range nobody asked for this long leaves the list
    int ioThreads = 0; // threads serving the connections; 0: one per usable core, at most 8
};

// The I/O threads that `config` asks for, on this machine.
int GatewayIoThreads(const GatewayConfig &config);

// "[HOST:]PORT" (HOST an IP literal or localhost, 127.0.0.1 when left out) and
// "CIDR,CIDR,...": false with one line in *error.
bool ParseGatewayBind(const QString &text, GatewayConfig *config, QString *error);
bool ParseAllowList(const QString &text, GatewayConfig *config, QString *error);

class ModbusGateway : public QObject, public PollObserver
{
public:
    using TraceSink = std::function<void(const QString &)>;

    // `baseItems` are the items of the command line; `trace`, when set, gets one line per
    // request and one per answer (from any of the gateway's threads).
    ModbusGateway(PollSession &session, const GatewayConfig &config, const QList<Item> &baseItems,
                  TraceSink trace);
    ~ModbusGateway() override;

    bool Listen(QString *error);
    quint16 Port() const;
    // Closes every connection and ends the I/O threads; waiting requests get no answer.
    void Stop();
    // The start of a clean stop: no new connection or request is taken; the requests already
    // handed to the session are still answered as they settle.
    void StopAccepting();
    // Client requests still waiting for the session, or for the gateway's thread (on the
    // gateway's thread).
    int Waiting() const;
    // Answers every request still waiting with exception 0x0B (the target did not respond).
    void AnswerWaitingUnanswered();
    // The limits of `config` from now on (clients, requests in flight, idle and age times, the
    // learned ranges, the allowed addresses); the address it listens on and the threads stay.
    void SetLimits(const GatewayConfig &config);
    // After SetLimits narrowed them: closes the connections from addresses no longer allowed,
    // and the newest beyond the bound of clients, each logged.
    void CloseDisallowed();
    // New items of the command line or config: the poll list becomes them and the ranges
    // learned so far, through the session's rebuild. Requests already waiting are not touched.
    void SetBaseItems(const QList<Item> &items);

    // The statistics and the learned ranges, from any thread.
    QJsonObject StatsObject() const;

    // PollObserver, on the poll thread.
    void OnHostEvent(const HostEvent &event) override;

protected:
    bool event(QEvent *event) override;

private:
    friend class GatewayWorker;

    // Where an answer goes: a connection of one I/O thread, and the request's MBAP fields.
    struct Waiter
    {
        int worker = 0;
        quint64 connection = 0;
        std::uint16_t transaction = 0;
        std::uint8_t unit = 0;
        GatewayPlan plan;
        QString peer; // the client, "ADDRESS:PORT"
    };
    struct OneShot
    {
        Item item;
        QList<Waiter> waiters;
    };
    struct WriteJob
    {
        QList<Waiter> waiters; // the first, and the same write repeated while it was pending
        QString key; // what it writes, to find a repetition
        int open = 0; // requests not settled yet
        bool givenUp = false;
        std::uint8_t refusal = 0; // the exception for a refused part
        HostRequest last; // the last part's outcome, for the trace
    };
    struct Learned
    {
        Item item;
        QElapsedTimer lastAsked;
        int asks = 0;
        bool polled = false;
    };
    struct Counters
    {
        qint64 oneShots = 0; // one-shot reads asked of the session
        qint64 shared = 0; // reads answered by another request's one-shot read
        qint64 writes = 0;
        qint64 broadcasts = 0;
        qint64 refusedClients = 0;
        qint64 closedMalformed = 0;
        qint64 closedNotReading = 0; // clients that did not read their answers
        QMap<int, qint64> exceptions;
        double requestsPerSecond = 0;
        QStringList learned;
    };
    // A settled request of a job (a one-shot read or a write), with what its answers carried.
    struct SettledRequest
    {
        int job = 0;
        bool read = false;
        HostRequest request;
    };

    // For the I/O threads, from any thread.
    // Empty when a client from `address` that was `placed` within the bound of clients when
    // it came is let in; else why not (and its place is freed).
    QString Admit(const QHostAddress &address, bool placed, quint64 connection);
    void Left(quint64 connection);
    bool Allowed(const QHostAddress &address) const;
    bool AllowedLocked(const QHostAddress &address) const; // m_sharedMutex held
    bool Accepting() const { return m_accepting.load(std::memory_order_relaxed); }
    int MaxInFlight() const { return m_maxInFlight.load(std::memory_order_relaxed); }
    void Limits(int *stallMs, int *idleMs) const;
    void CountRequest() { m_requests.fetch_add(1, std::memory_order_relaxed); }
    void CountException(const QByteArray &pdu);
    void CountMalformed();
    void CountNotReading();
    // LogThrottle::TakeTurn for a refused client's line, from any I/O thread.
    int RefusalLogTurn(const std::string &key) { return m_refusalLog.TakeTurn(key); }
    // An I/O thread's change of the bytes waiting unsent in its sockets.
    void AddUnsent(qint64 change) { m_unsent.fetch_add(change, std::memory_order_relaxed); }
    const PlanContext &Context() const { return m_context; }
    // The answer to a read whose elements are current in the element table, or false.
    bool AnswerFromMirror(const GatewayPlan &plan, QByteArray *pdu);
    // The PLC is known not to answer (or the line is lost), or on a multi-drop line the unit's
    // station: 0B at once for what needs it.
    bool PlcSilent(int station) const;
    // A request the gateway's thread decides: a read the mirror cannot answer, or a write.
    void Forward(const Waiter &waiter);
    void Trace(const QString &line) const;

    // On the gateway's thread.
    void Accept(qintptr descriptor);
    void HandleForwarded(const Waiter &waiter);
    void HandleRead(const Waiter &waiter);
    void HandleWrite(const Waiter &waiter);
    void Answer(const Waiter &waiter, const QByteArray &pdu);
    void Settled(const SettledRequest &settled);
    void SettleRead(int job, const HostRequest &request);
    void SettleWrite(int job, const HostRequest &request);
    void ExpireRead(int job); // its answer deadline passed
    bool CurrentInTable(const Item &item, QVector<std::uint32_t> *values) const;
    void NoteAsked(const Item &item, bool fromMirror);
    void RebuildPollList();
    void Housekeep();
    std::uint8_t RefusalException(const HostRequest &request) const;

    PollSession &m_session;
    GatewayConfig m_config; // m_sharedMutex
    PlanContext m_context; // fixed at construction
    QList<Item> m_baseItems;
    TraceSink m_trace;
    GatewayServer *m_server = nullptr;
    quint16 m_port = 0;
    std::vector<std::unique_ptr<GatewayWorker>> m_workers;
    quint64 m_nextConnection = 1;
    QHash<int, OneShot> m_oneShots; // by job
    QHash<int, WriteJob> m_writeJobs; // by job
    int m_nextJob = 1;
    bool m_rebuildWanted = false;
    std::atomic_bool m_accepting { true };
    std::atomic_int m_maxInFlight { 16 };
    QTimer m_housekeeping;
    QElapsedTimer m_rateClock;
    qint64 m_requestsAtRate = 0;

    mutable SessionMutex m_sharedMutex;
    QList<QList<Item>> m_submitted; // rebuilds asked for, oldest first
    QList<Item> m_active; // the poll list in force, as the session reported its last rebuild
    QList<Learned> m_learned;
    int m_clients = 0;
    std::set<quint64> m_placedIds; // the connections holding a place, in the order they came

    mutable SessionMutex m_countersMutex;
    Counters m_counters;
    std::atomic<qint64> m_requests { 0 };
    std::atomic<qint64> m_fromMirror { 0 };
    std::atomic<qint64> m_unsent { 0 };
    LogThrottle m_refusalLog; // by "ADDRESS REASON"

    // Settled requests from the poll thread and requests from the I/O threads, handed to the
    // gateway's thread: the data under a mutex whose order a thread checker sees, one wake-up
    // event while the inbox is not empty.
    mutable SessionMutex m_inboxMutex;
    std::deque<SettledRequest> m_settledQueue;
    std::deque<Waiter> m_forwardQueue;
    bool m_accepted = true; // m_inboxMutex: requests are still taken from the I/O threads
    void Deposit(const Waiter *forwarded, const SettledRequest *settled);
};

#endif // DVP_HOST_GATEWAY_MODBUS_GATEWAY_H
