#ifndef DVP_HOST_GATEWAY_MODBUS_GATEWAY_H
#define DVP_HOST_GATEWAY_MODBUS_GATEWAY_H

// host/gateway/ holds the Modbus TCP gateway of dvp serve.

// The Modbus TCP front end of `dvp serve`: SCADA, historians and HMIs read and write the serial
// PLC through the one poll session of the process, never through a line of their own.
//
// - A read whose elements lie in one polled item read within the maximum age (default: two
//   scans), and not written since the last full scan, is answered at once from the driver's
//   mirror. Any other read is a one-shot read through the session; reads arriving while one is
//   pending that lie inside its range wait for it instead of asking again.
// - A range clients ask for again and again joins the cyclic poll list (a rebuild), and leaves
//   it when nobody asked for it for a while; at most `learnMax` such ranges.
// - A write goes through the session's write queue and is answered only when served; given up
//   it is answered with exception 0B, refused with 06 (the driver's list is full) or 04.
// - Bounded: connections (beyond the limit a client is closed at once and logged), requests in
//   flight per connection (beyond it the connection is not read until answers go out), a
//   partial frame that stalls, an idle connection; a client outside the allow list is closed
//   and logged.
//
// Lives on the thread of the Qt event loop that created it; the session's observer calls come
// on the poll thread and are handed to that loop.

#include "host/gateway/gateway_plan.h"
#include "host/gateway/mbap.h"
#include "host/poll/poll_session.h"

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
#include <deque>
#include <functional>
#include <mutex>

class QTcpServer;
class QTcpSocket;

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
    int maxAgeMs = 0; // mirror answers at most this old; 0: two scans
    int learnMax = 32; // ranges learned into the poll list
    int learnAfter = 2; // reads of a range not in the mirror before it is learned
    int learnTtlMs = 60000; // a learned range nobody asked for this long leaves the list
};

// "[HOST:]PORT" (HOST an IP literal or localhost, 127.0.0.1 when left out) and
// "CIDR,CIDR,...": false with one line in *error.
bool ParseGatewayBind(const QString &text, GatewayConfig *config, QString *error);
bool ParseAllowList(const QString &text, GatewayConfig *config, QString *error);

class ModbusGateway : public QObject, public PollObserver
{
public:
    using TraceSink = std::function<void(const QString &)>;

    // `baseItems` are the items of the command line; `trace`, when set, gets one line per
    // request and one per answer.
    ModbusGateway(PollSession &session, const GatewayConfig &config, const QList<Item> &baseItems,
                  TraceSink trace);
    ~ModbusGateway() override;

    bool Listen(QString *error);
    quint16 Port() const;
    // Closes every connection; waiting requests get no answer.
    void Stop();
    // The start of a clean stop: no new connection or request is taken; the requests already
    // handed to the session are still answered as they settle.
    void StopAccepting();
    // Client requests still waiting for the session.
    int Waiting() const { return m_oneShots.size() + m_writeJobs.size(); }
    // Answers every request still waiting with exception 0x0B (the target did not respond).
    void AnswerWaitingUnanswered();
    // The limits of `config` from now on (clients, requests in flight, idle and age times, the
    // learned ranges, the allowed addresses); the address it listens on stays.
    void SetLimits(const GatewayConfig &config);
    // New items of the command line or config: the poll list becomes them and the ranges
    // learned so far, through the session's rebuild. Requests already waiting are not touched.
    void SetBaseItems(const QList<Item> &items);

    // The statistics and the learned ranges, from any thread.
    QJsonObject StatsObject() const;

    // PollObserver, on the poll thread.
    void OnHostEvent(const HostEvent &event) override;
    void OnRequestSettled(const HostRequest &request) override;

protected:
    bool event(QEvent *event) override;

private:
    struct Connection
    {
        QTcpSocket *socket = nullptr;
        QString peer; // "ADDRESS:PORT"
        QByteArray buffer;
        int inFlight = 0;
        QElapsedTimer lastRequest;
        QElapsedTimer partialSince; // valid while `buffer` holds part of a frame
    };
    // A client request waiting for a one-shot read or for its writes.
    struct Waiter
    {
        QPointer<QTcpSocket> socket;
        std::uint16_t transaction = 0;
        std::uint8_t unit = 0;
        GatewayPlan plan;
    };
    struct OneShot
    {
        Item item;
        QList<Waiter> waiters;
    };
    struct WriteJob
    {
        Waiter waiter;
        QList<int> open; // request ids not settled yet
        bool givenUp = false;
        std::uint8_t refusal = 0; // the exception for a refused part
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
        qint64 requests = 0;
        qint64 fromMirror = 0;
        qint64 oneShots = 0; // one-shot reads asked of the session
        qint64 shared = 0; // reads answered by another request's one-shot read
        qint64 writes = 0;
        qint64 broadcasts = 0;
        qint64 refusedClients = 0;
        qint64 closedMalformed = 0;
        QMap<int, qint64> exceptions;
        double requestsPerSecond = 0;
        QStringList learned;
        int clients = 0;
    };

    void Accept();
    bool Allowed(const QHostAddress &address) const;
    void ReadFrom(QTcpSocket *socket);
    void Drop(QTcpSocket *socket, const QString &why);
    void Handle(Connection &c, const MbapFrame &frame);
    void HandleRead(Connection &c, const MbapFrame &frame, const GatewayPlan &plan);
    void HandleWrite(Connection &c, const MbapFrame &frame, const GatewayPlan &plan);
    void Answer(const Waiter &waiter, const QByteArray &pdu);
    // A settled request with what a served one-shot read brought, taken on the poll thread
    // right after its answer was accepted: later, a write queued meanwhile may already have
    // put its own value into the mirror, which the PLC does not hold yet (or ever).
    struct SettledRequest
    {
        HostRequest request;
        QVector<std::uint32_t> values;
    };
    void Settled(const SettledRequest &settled);
    void SettleRead(int id, const SettledRequest &settled);
    void SettleWrite(int id, const HostRequest &request);
    bool FreshInMirror(const Item &item) const;
    bool WrittenSinceScan(const Item &item) const;
    void NoteAsked(const Item &item, bool fromMirror);
    void RebuildPollList();
    void Housekeep();
    void Trace(const QString &line) const;
    std::uint8_t RefusalException(const HostRequest &request) const;

    PollSession &m_session;
    GatewayConfig m_config;
    PlanContext m_context;
    QList<Item> m_baseItems;
    TraceSink m_trace;
    QTcpServer *m_server = nullptr;
    quint16 m_port = 0;
    QHash<QTcpSocket *, Connection> m_connections;
    QHash<int, OneShot> m_oneShots; // by session request id
    QHash<int, int> m_writeOf; // session request id -> write job
    QHash<int, WriteJob> m_writeJobs;
    int m_nextJob = 1;
    QList<Learned> m_learned;
    bool m_rebuildWanted = false;
    bool m_accepting = true;
    // A write queued and not yet settled, or settled less than a full scan ago: the mirror may
    // hold its value before the PLC has it (or though the PLC never took it).
    struct RecentWrite
    {
        Item item;
        int requestId = 0;
        qint64 scansAtSettle = -1; // -1 while pending
    };
    QList<RecentWrite> m_recentWrites;
    QTimer m_housekeeping;
    QElapsedTimer m_rateClock;
    qint64 m_requestsAtRate = 0;

    // The poll list in force, as the session reported its last rebuild (poll thread writes).
    mutable std::mutex m_activeMutex;
    QList<QList<Item>> m_submitted; // rebuilds asked for, oldest first
    QList<Item> m_active;

    mutable std::mutex m_countersMutex;
    Counters m_counters;

    // Settled requests handed from the poll thread to the event loop: the data under a mutex
    // of the standard library (so a thread checker sees the order), one wake-up event while
    // the queue is not empty.
    std::mutex m_settledMutex;
    std::deque<SettledRequest> m_settledQueue;
};

#endif // DVP_HOST_GATEWAY_MODBUS_GATEWAY_H
