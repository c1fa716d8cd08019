#include "host/gateway/gateway_worker.h"

#include "host/cli/journal.h"
#include "host/gateway/modbus_gateway.h"

#include <QCoreApplication>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <cstdio>

namespace {

constexpr int kHousekeepingMs = 250;
constexpr int kSocketBufferBytes = 64 * 1024;
const auto kMailEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

QString PeerText(const QTcpSocket *socket)
{
    return QStringLiteral("%1:%2").arg(socket->peerAddress().toString()).arg(socket->peerPort());
}

int ByteAt(const QByteArray &bytes, int i)
{
    return i < bytes.size() ? static_cast<std::uint8_t>(bytes.at(i)) : 0;
}

void Log(JournalPriority priority, const QString &line)
{
    JournalLine(priority, line);
}

} // namespace

Q_NEVER_INLINE void PostWakeUp(QObject *receiver, QEvent::Type type)
{
    QCoreApplication::postEvent(receiver, new QEvent(type));
}

GatewayWorker::GatewayWorker(ModbusGateway &gateway, int index)
    : m_gateway(gateway)
    , m_index(index)
{
}

GatewayWorker::~GatewayWorker()
{
    Finish();
    delete m_thread;
}

void GatewayWorker::Start()
{
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("dvp-gateway-%1").arg(m_index));
    moveToThread(m_thread);
    // The timer belongs to the thread that starts it: made there, once the loop runs.
    QObject::connect(m_thread, &QThread::started, this, [this] {
        m_housekeeping = new QTimer(this);
        QObject::connect(m_housekeeping, &QTimer::timeout, this, [this] { Housekeep(); });
        m_housekeeping->start(kHousekeepingMs);
    });
    m_thread->start();
}

void GatewayWorker::Take(qintptr descriptor, quint64 connection, bool placed)
{
    Mail mail;
    mail.kind = Mail::Descriptor;
    mail.descriptor = descriptor;
    mail.connection = connection;
    mail.placed = placed;
    m_count.fetch_add(1, std::memory_order_relaxed);
    Post(std::move(mail));
}

void GatewayWorker::Deliver(quint64 connection, const QByteArray &frame)
{
    Mail mail;
    mail.kind = Mail::Answer;
    mail.connection = connection;
    mail.frame = frame;
    Post(std::move(mail));
}

void GatewayWorker::Recheck(const QList<quint64> &excess, int maxClients)
{
    Mail mail;
    mail.kind = Mail::Recheck;
    mail.excess = excess;
    mail.maxClients = maxClients;
    Post(std::move(mail));
}

void GatewayWorker::Finish()
{
    if (!m_thread || !m_thread->isRunning())
        return;
    Mail mail;
    mail.kind = Mail::End;
    Post(std::move(mail));
    m_thread->wait();
    // QThread's wait is not one a thread checker sees: the lock the thread took last is.
    std::lock_guard<SessionMutex> lock(m_mailMutex);
}

void GatewayWorker::Post(Mail mail)
{
    std::lock_guard<SessionMutex> lock(m_mailMutex);
    const bool wake = m_mail.empty();
    m_mail.push_back(std::move(mail));
    if (wake)
        PostWakeUp(this, kMailEvent);
}

bool GatewayWorker::event(QEvent *e)
{
    std::deque<Mail> mail;
    bool wakeUp = false;
    {
        // The wake-up event is made under this lock: read it under it too, so a thread checker
        // sees the order that Qt's own event queue gives.
        std::lock_guard<SessionMutex> lock(m_mailMutex);
        wakeUp = e->type() == kMailEvent;
        if (wakeUp)
            mail.swap(m_mail);
    }
    if (!wakeUp)
        return QObject::event(e);
    for (const Mail &m : mail) {
        switch (m.kind) {
        case Mail::Descriptor:
            Open(m.descriptor, m.connection, m.placed);
            break;
        case Mail::Answer:
            Write(m.connection, m.frame);
            break;
        case Mail::Recheck:
            CloseDisallowed(m.excess, m.maxClients);
            break;
        case Mail::End:
            CloseAll();
            // Back to the main thread, which deletes it once this thread has ended.
            moveToThread(QCoreApplication::instance()->thread());
            QThread::currentThread()->quit();
            {
                std::lock_guard<SessionMutex> lock(m_mailMutex);
                m_mail.clear(); // what came after the end is never read
            }
            return true;
        }
    }
    return true;
}

void GatewayWorker::Open(qintptr descriptor, quint64 id, bool placed)
{
    auto *socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        Log(JournalPriority::Warning,
            QStringLiteral("dvp serve: Modbus TCP client not taken: %1")
                .arg(socket->errorString()));
        delete socket;
        m_count.fetch_sub(1, std::memory_order_relaxed);
        if (placed)
            m_gateway.Left(id);
        return;
    }
    const QString peer = PeerText(socket);
    const QString refusal = m_gateway.Admit(socket->peerAddress(), placed, id);
    if (!refusal.isEmpty()) {
        // A burst of connections leaves a line every few seconds per address and reason.
        const std::string address = socket->peerAddress().toString().toStdString();
        const int suppressed = m_gateway.RefusalLogTurn(address + ' ' + refusal.toStdString());
        if (suppressed >= 0)
            Log(JournalPriority::Warning,
                QStringLiteral("dvp serve: Modbus TCP client %1 refused: %2")
                    .arg(peer,
                         QString::fromStdString(
                             LogThrottle::WithCount(refusal.toStdString(), suppressed, address))));
        socket->abort();
        delete socket;
        m_count.fetch_sub(1, std::memory_order_relaxed);
        return;
    }
    socket->setReadBufferSize(kSocketBufferBytes);
    // The kernel's buffers of one connection bounded too (they grow to megabytes by
    // themselves): a client that stops reading is held back after some hundred kilobytes of
    // answers, not megabytes. Modbus requests and answers are a few hundred bytes each.
    socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, kSocketBufferBytes);
    socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, kSocketBufferBytes);
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    Connection c;
    c.socket = socket;
    c.peer = peer;
    c.lastRequest.start();
    m_connections.insert(id, c);
    QObject::connect(socket, &QTcpSocket::readyRead, this, [this, id] { ReadFrom(id); });
    QObject::connect(socket, &QTcpSocket::bytesWritten, this, [this, id] { Written(id); });
    // Queued: a send that fails inside a reply drops the connection after the reply is done
    // with it, not under its feet.
    QObject::connect(
        socket, &QTcpSocket::disconnected, this, [this, id] { Drop(id, QString()); },
        Qt::QueuedConnection);
    m_gateway.Trace(QStringLiteral("gateway %1 connected").arg(peer));
    ReadFrom(id);
}

void GatewayWorker::ReadFrom(quint64 id)
{
    // Stopping: what a client sends now stays unread; its connection closes with the rest.
    if (!m_gateway.Accepting())
        return;
    auto it = m_connections.find(id);
    if (it == m_connections.end())
        return;
    Connection &c = *it;
    QTcpSocket *socket = c.socket;
    while (c.inFlight < m_gateway.MaxInFlight()) {
        if (HeldBack(c)) {
            if (!c.heldSince.isValid())
                c.heldSince.start();
            return;
        }
        if (c.buffer.size() < kMbapHeaderSize + kMaxMbapLength && socket->bytesAvailable() > 0)
            c.buffer.append(socket->read(kMbapHeaderSize + kMaxMbapLength - c.buffer.size()));
        MbapFrame frame;
        QString why;
        const MbapTake take = TakeMbapFrame(&c.buffer, &frame, &why);
        if (take == MbapTake::Malformed) {
            m_gateway.CountMalformed();
            Drop(id, why);
            return;
        }
        if (take == MbapTake::NeedMore) {
            if (socket->bytesAvailable() > 0)
                continue;
            if (c.buffer.isEmpty())
                c.partialSince.invalidate();
            else if (!c.partialSince.isValid())
                c.partialSince.start();
            return;
        }
        c.partialSince.invalidate();
        c.lastRequest.restart();
        Handle(id, c, frame);
    }
}

void GatewayWorker::Handle(quint64 id, Connection &c, const MbapFrame &frame)
{
    m_gateway.CountRequest();
    const GatewayPlan plan = PlanRequest(m_gateway.Context(), frame.unit, frame.pdu);
    if (m_gateway.m_trace) {
        const auto function = static_cast<std::uint8_t>(ByteAt(frame.pdu, 0));
        m_gateway.Trace(
            QStringLiteral("gateway %1 #%2 unit %3 fn %4 %5 -> %6")
                .arg(c.peer)
                .arg(frame.transaction)
                .arg(frame.unit)
                .arg(HexDigits(function, 2), QString::fromLatin1(frame.pdu.mid(1).toHex()))
                .arg(plan.kind == GatewayPlan::Answer
                         ? QStringLiteral("exception %1").arg(HexDigits(ByteAt(plan.answer, 1), 2))
                         : plan.kind == GatewayPlan::Silent ? QStringLiteral("no answer")
                                                            : plan.item.text));
    }
    switch (plan.kind) {
    case GatewayPlan::Silent:
        return;
    case GatewayPlan::Answer:
        ++c.inFlight;
        Reply(c, frame.transaction, frame.unit, plan.answer);
        return;
    case GatewayPlan::Read: {
        ++c.inFlight;
        QByteArray pdu;
        if (m_gateway.AnswerFromMirror(plan, &pdu)) {
            Reply(c, frame.transaction, frame.unit, pdu);
            return;
        }
        break;
    }
    case GatewayPlan::Write:
        if (!plan.broadcast)
            ++c.inFlight;
        break;
    }
    ModbusGateway::Waiter waiter;
    waiter.worker = m_index;
    waiter.connection = id;
    waiter.transaction = frame.transaction;
    waiter.unit = frame.unit;
    waiter.plan = plan;
    waiter.peer = c.peer;
    m_gateway.Forward(waiter);
}

void GatewayWorker::Reply(Connection &c, std::uint16_t transaction, std::uint8_t unit,
                          const QByteArray &pdu)
{
    m_gateway.CountException(pdu);
    --c.inFlight;
    c.socket->write(MbapAnswer(transaction, unit, pdu));
    // Sent now rather than when the event loop comes round: a client waits for nothing else.
    c.socket->flush();
}

void GatewayWorker::Write(quint64 id, const QByteArray &frame)
{
    auto it = m_connections.find(id);
    if (it == m_connections.end())
        return; // the client left before its answer
    const bool wasFull = it->inFlight >= m_gateway.MaxInFlight();
    --it->inFlight;
    it->socket->write(frame);
    it->socket->flush();
    // The connection was not read while its requests were at the bound: read on, unless its
    // unsent answers now hold it back (ReadFrom marks it so; Written reads it again).
    if (wasFull)
        ReadFrom(id);
}

bool GatewayWorker::HeldBack(const Connection &c) const
{
    return c.socket->bytesToWrite() >= kMaxUnsentBytes;
}

void GatewayWorker::Written(quint64 id)
{
    auto it = m_connections.find(id);
    if (it == m_connections.end() || !it->heldSince.isValid())
        return;
    if (HeldBack(*it)) {
        it->heldSince.restart(); // it takes its answers, slowly
        return;
    }
    it->heldSince.invalidate();
    ReadFrom(id);
}

void GatewayWorker::CloseDisallowed(const QList<quint64> &excess, int maxClients)
{
    for (quint64 id : excess)
        Drop(id, QStringLiteral("beyond --modbus-max-clients %1").arg(maxClients));
    const QList<quint64> ids = m_connections.keys();
    for (quint64 id : ids) {
        if (!m_gateway.Allowed(m_connections[id].socket->peerAddress()))
            Drop(id, QStringLiteral("no longer in --modbus-allow"));
    }
}

void GatewayWorker::Drop(quint64 id, const QString &why)
{
    const auto it = m_connections.find(id);
    if (it == m_connections.end())
        return;
    if (!why.isEmpty())
        Log(JournalPriority::Event,
            QStringLiteral("dvp serve: Modbus TCP client %1 closed: %2").arg(it->peer, why));
    m_gateway.Trace(QStringLiteral("gateway %1 closed%2")
                        .arg(it->peer, why.isEmpty() ? QString() : QStringLiteral(": ") + why));
    QTcpSocket *socket = it->socket;
    m_connections.erase(it);
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    m_count.fetch_sub(1, std::memory_order_relaxed);
    m_gateway.Left(id);
}

void GatewayWorker::Housekeep()
{
    int stallMs = 0;
    int idleMs = 0;
    m_gateway.Limits(&stallMs, &idleMs);
    // A frame stalled half way, or nothing asked for a long time.
    const QList<quint64> ids = m_connections.keys();
    qint64 unsent = 0;
    for (quint64 id : ids) {
        const Connection &c = m_connections[id];
        const qint64 waiting = c.socket->bytesToWrite();
        unsent += waiting;
        if (c.heldSince.isValid() && c.heldSince.elapsed() > stallMs) {
            m_gateway.CountNotReading();
            Drop(id,
                 QStringLiteral("it has not read its answers for %1 ms (%2 bytes waiting)")
                     .arg(stallMs)
                     .arg(waiting));
            unsent -= waiting;
        } else if (c.partialSince.isValid() && c.partialSince.elapsed() > stallMs)
            Drop(id, QStringLiteral("a frame stalled for %1 ms").arg(stallMs));
        else if (c.inFlight == 0 && c.lastRequest.elapsed() > idleMs)
            Drop(id, QStringLiteral("idle for %1 s").arg(idleMs / 1000));
    }
    m_gateway.AddUnsent(unsent - m_unsent);
    m_unsent = unsent;
}

void GatewayWorker::CloseAll()
{
    delete m_housekeeping;
    m_housekeeping = nullptr;
    for (auto it = m_connections.cbegin(); it != m_connections.cend(); ++it) {
        it->socket->disconnect(this);
        it->socket->abort();
        delete it->socket;
        m_gateway.Left(it.key());
    }
    m_count.fetch_sub(m_connections.size(), std::memory_order_relaxed);
    m_connections.clear();
    m_gateway.AddUnsent(-m_unsent);
    m_unsent = 0;
}
