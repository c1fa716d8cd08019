#ifndef DVP_HOST_GATEWAY_GATEWAY_WORKER_H
#define DVP_HOST_GATEWAY_GATEWAY_WORKER_H

// One I/O thread of the Modbus TCP gateway. It owns the connections handed to it: it reads and
// frames their requests, answers refusals and mirror reads at once, hands every other request
// to the gateway's thread and writes the answers that come back, each on the connection it
// belongs to. Its connections are bounded as the gateway's limits say: requests in flight (the
// connection is not read while at the bound), a frame that stalls, an idle connection, and the
// bytes of answers waiting to be sent (a client that does not read them is not read either,
// and is closed when it has taken nothing for as long as a stalled frame is allowed).
//
// Everything handed to it from another thread (a new descriptor, an answer, the end) goes
// through its mail, under a mutex a thread checker sees, with one wake-up event while the mail
// is not empty.

#include "host/gateway/mbap.h"
#include "host/poll/session_sync.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QHash>
#include <QObject>
#include <QString>
#include <atomic>
#include <deque>

class ModbusGateway;
class QThread;
class QTcpSocket;
class QTimer;

// Posts a wake-up event of `type` to `receiver`'s thread. Qt guards its queue of posted events
// with a lock a thread checker does not see, so the checker's suppression names the callers of
// this function (tests/serve/tsan.supp): ModbusGateway::Deposit and GatewayWorker::Post, which
// hand the data the event announces over under a std::mutex of their own.
void PostWakeUp(QObject *receiver, QEvent::Type type);

class GatewayWorker : public QObject
{
public:
    GatewayWorker(ModbusGateway &gateway, int index);
    ~GatewayWorker() override; // Finish() first

    void Start();
    // From any thread.
    // `placed`: the client came while there was room for one more.
    void Take(qintptr descriptor, quint64 connection, bool placed);
    void Deliver(quint64 connection, const QByteArray &frame);
    // Closes those of the connections `excess` it holds (beyond a bound of `maxClients`) and
    // those from addresses the gateway's limits no longer let in (after a reload).
    void Recheck(const QList<quint64> &excess, int maxClients);
    // Closes every connection and ends the thread; returns once it has ended.
    void Finish();
    int Connections() const { return m_count.load(std::memory_order_relaxed); }
    // Answers waiting per connection beyond which its requests are no longer read. A bound
    // for the memory a client that does not read takes: its answers stay in the kernel's
    // buffers and at most this much (and its requests in flight) in ours.
    static constexpr qint64 kMaxUnsentBytes = 64 * 1024;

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
        // Valid while its requests are not read because its answers wait unsent; restarted
        // whenever the client takes some.
        QElapsedTimer heldSince;
    };
    struct Mail
    {
        enum Kind { Descriptor, Answer, Recheck, End } kind = Answer;
        qintptr descriptor = -1;
        quint64 connection = 0;
        bool placed = false;
        QByteArray frame;
        QList<quint64> excess; // Recheck
        int maxClients = 0; // Recheck
    };

    void Post(Mail mail);
    void Open(qintptr descriptor, quint64 id, bool placed);
    void ReadFrom(quint64 id);
    void Handle(quint64 id, Connection &c, const MbapFrame &frame);
    void Reply(Connection &c, std::uint16_t transaction, std::uint8_t unit, const QByteArray &pdu);
    void Write(quint64 id, const QByteArray &frame);
    // Answers sent on: a connection held back is read again once below the bound.
    void Written(quint64 id);
    bool HeldBack(const Connection &c) const;
    void Drop(quint64 id, const QString &why);
    void CloseDisallowed(const QList<quint64> &excess, int maxClients);
    void Housekeep();
    void CloseAll();

    ModbusGateway &m_gateway;
    const int m_index;
    QThread *m_thread = nullptr;
    QTimer *m_housekeeping = nullptr;
    QHash<quint64, Connection> m_connections;
    std::atomic_int m_count { 0 };
    qint64 m_unsent = 0; // bytes waiting in its sockets as the last housekeeping found them

    SessionMutex m_mailMutex;
    std::deque<Mail> m_mail;
};

#endif // DVP_HOST_GATEWAY_GATEWAY_WORKER_H
