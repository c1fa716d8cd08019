#include "host/gateway/modbus_gateway.h"
#include "host/serve/service_notify.h"

#include "host/serve/http_guard.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QTcpServer>
#include <QTcpSocket>
#include <cstdio>

namespace {

constexpr int kHousekeepingMs = 250;
constexpr int kSocketBufferBytes = 64 * 1024;
constexpr int kRecentWritesKept = 4096;
constexpr int kListFull = 1024; // the driver's in-band "list full, the rest dropped"
const auto kSettledEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

QString PeerText(const QTcpSocket *socket)
{
    return QStringLiteral("%1:%2").arg(socket->peerAddress().toString()).arg(socket->peerPort());
}

QString Hex(int value, int digits)
{
    return QStringLiteral("%1").arg(value, digits, 16, QLatin1Char('0')).toUpper();
}

int ByteAt(const QByteArray &bytes, int i)
{
    return i < bytes.size() ? static_cast<std::uint8_t>(bytes.at(i)) : 0;
}

bool SameRange(const Item &a, const Item &b)
{
    return a.type == b.type && a.station == b.station && a.start == b.start && a.count == b.count;
}

bool Covers(const Item &outer, const Item &inner)
{
    return outer.type == inner.type && outer.station == inner.station && outer.start <= inner.start
        && inner.start + inner.count <= outer.start + outer.count;
}

bool Overlaps(const Item &a, const Item &b)
{
    return a.type == b.type && a.station == b.station && a.start < b.start + b.count
        && b.start < a.start + a.count;
}

QStringList Texts(const QList<Item> &items)
{
    QStringList texts;
    for (const Item &item : items)
        texts << item.text;
    return texts;
}

} // namespace

bool ParseGatewayBind(const QString &text, GatewayConfig *config, QString *error)
{
    // One rule for bind addresses: the page's. A bare port is a loopback port.
    bool isNumber = false;
    text.toInt(&isNumber);
    HttpBind bind;
    if (!ParseHttpBind(isNumber ? QLatin1Char(':') + text : text, &bind, error)) {
        error->replace(QLatin1String("--http:"), QLatin1String("--modbus-tcp:"));
        error->replace(QLatin1String("ADDRESS:PORT"), QLatin1String("[ADDRESS:]PORT"));
        return false;
    }
    config->host = bind.host;
    config->address = bind.host == QLatin1String("localhost")
        ? QHostAddress(QHostAddress::LocalHost)
        : QHostAddress(bind.host);
    config->port = bind.port;
    return true;
}

bool ParseAllowList(const QString &text, GatewayConfig *config, QString *error)
{
    for (const QString &part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString cidr = part.trimmed();
        QPair<QHostAddress, int> subnet = QHostAddress::parseSubnet(cidr);
        if (subnet.first.isNull()) {
            *error = QStringLiteral("--modbus-allow: '%1' is not an address or ADDRESS/BITS")
                         .arg(cidr);
            return false;
        }
        config->allow << subnet;
    }
    if (config->allow.isEmpty()) {
        *error = QStringLiteral("--modbus-allow: name at least one address or ADDRESS/BITS");
        return false;
    }
    return true;
}

ModbusGateway::ModbusGateway(PollSession &session, const GatewayConfig &config,
                             const QList<Item> &baseItems, TraceSink trace)
    : m_session(session)
    , m_config(config)
    , m_baseItems(baseItems)
    , m_trace(std::move(trace))
{
    m_context.readOnly = config.readOnly;
    m_context.multiStation = session.Settings().multiStation;
    m_context.station = session.Settings().station;
    m_active = baseItems;
    QObject::connect(&m_housekeeping, &QTimer::timeout, this, [this] { Housekeep(); });
}

ModbusGateway::~ModbusGateway()
{
    Stop();
}

bool ModbusGateway::Listen(QString *error)
{
    m_server = new QTcpServer(this);
    m_server->setMaxPendingConnections(m_config.maxClients);
    if (!m_server->listen(m_config.address, static_cast<quint16>(m_config.port))) {
        *error = QStringLiteral("dvp serve: --modbus-tcp %1:%2: %3")
                     .arg(m_config.host)
                     .arg(m_config.port)
                     .arg(m_server->errorString());
        return false;
    }
    m_port = m_server->serverPort();
    QObject::connect(m_server, &QTcpServer::newConnection, this, [this] { Accept(); });
    m_rateClock.start();
    m_housekeeping.start(kHousekeepingMs);
    return true;
}

quint16 ModbusGateway::Port() const
{
    return m_port;
}

void ModbusGateway::Stop()
{
    m_housekeeping.stop();
    if (m_server)
        m_server->close();
    const QList<QTcpSocket *> sockets = m_connections.keys();
    for (QTcpSocket *socket : sockets) {
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
    m_connections.clear();
}

void ModbusGateway::Accept()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        const QString peer = PeerText(socket);
        QString refusal;
        if (!Allowed(socket->peerAddress()))
            refusal = QStringLiteral("not in --modbus-allow");
        else if (m_connections.size() >= m_config.maxClients)
            refusal = QStringLiteral("%1 clients connected (--modbus-max-clients)")
                          .arg(m_connections.size());
        if (!refusal.isEmpty()) {
            std::fprintf(stderr, "%sdvp serve: Modbus TCP client %s refused: %s\n",
                         qPrintable(JournalPrefix(JournalPriority::Warning)), qPrintable(peer),
                         qPrintable(refusal));
            std::fflush(stderr);
            {
                std::lock_guard<std::mutex> lock(m_countersMutex);
                ++m_counters.refusedClients;
            }
            socket->abort();
            socket->deleteLater();
            continue;
        }
        socket->setReadBufferSize(kSocketBufferBytes);
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        Connection c;
        c.socket = socket;
        c.peer = peer;
        c.lastRequest.start();
        m_connections.insert(socket, c);
        QObject::connect(socket, &QTcpSocket::readyRead, this,
                         [this, socket] { ReadFrom(socket); });
        QObject::connect(socket, &QTcpSocket::disconnected, this,
                         [this, socket] { Drop(socket, QString()); });
        Trace(QStringLiteral("gateway %1 connected").arg(peer));
        ReadFrom(socket);
    }
    std::lock_guard<std::mutex> lock(m_countersMutex);
    m_counters.clients = m_connections.size();
}

bool ModbusGateway::Allowed(const QHostAddress &address) const
{
    if (m_config.allow.isEmpty())
        return true;
    // A client that reached an IPv6 socket with an IPv4 address is judged by the IPv4 one.
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    const QHostAddress plain = isV4 ? QHostAddress(v4) : address;
    for (const auto &subnet : m_config.allow) {
        if (plain.isInSubnet(subnet))
            return true;
    }
    return false;
}

void ModbusGateway::Drop(QTcpSocket *socket, const QString &why)
{
    const auto it = m_connections.find(socket);
    if (it == m_connections.end())
        return;
    if (!why.isEmpty()) {
        std::fprintf(stderr, "%sdvp serve: Modbus TCP client %s closed: %s\n",
                     qPrintable(JournalPrefix(JournalPriority::Event)), qPrintable(it->peer),
                     qPrintable(why));
        std::fflush(stderr);
    }
    Trace(QStringLiteral("gateway %1 closed%2")
              .arg(it->peer, why.isEmpty() ? QString() : QStringLiteral(": ") + why));
    m_connections.erase(it);
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    std::lock_guard<std::mutex> lock(m_countersMutex);
    m_counters.clients = m_connections.size();
}

void ModbusGateway::StopAccepting()
{
    m_accepting = false;
    if (m_server)
        m_server->close();
}

void ModbusGateway::SetLimits(const GatewayConfig &config)
{
    const GatewayConfig kept = m_config;
    m_config = config;
    m_config.address = kept.address;
    m_config.host = kept.host;
    m_config.port = kept.port;
    m_config.readOnly = kept.readOnly;
    if (m_server)
        m_server->setMaxPendingConnections(m_config.maxClients);
}

void ModbusGateway::SetBaseItems(const QList<Item> &items)
{
    m_baseItems = items;
    RebuildPollList();
}

void ModbusGateway::AnswerWaitingUnanswered()
{
    const QList<OneShot> shots = m_oneShots.values();
    m_oneShots.clear();
    for (const OneShot &shot : shots) {
        for (const Waiter &w : shot.waiters)
            Answer(w, ExceptionPdu(w.plan.request.function, kExceptionGatewayTarget));
    }
    const QList<WriteJob> jobs = m_writeJobs.values();
    m_writeJobs.clear();
    m_writeOf.clear();
    for (const WriteJob &job : jobs) {
        if (!job.waiter.plan.broadcast)
            Answer(job.waiter,
                   ExceptionPdu(job.waiter.plan.request.function, kExceptionGatewayTarget));
    }
}

void ModbusGateway::ReadFrom(QTcpSocket *socket)
{
    // Stopping: what a client sends now stays unread; its connection closes with the rest.
    if (!m_accepting)
        return;
    auto it = m_connections.find(socket);
    if (it == m_connections.end())
        return;
    Connection &c = *it;
    while (c.inFlight < m_config.maxInFlight) {
        if (c.buffer.size() < kMbapHeaderSize + kMaxMbapLength && socket->bytesAvailable() > 0)
            c.buffer.append(socket->read(kMbapHeaderSize + kMaxMbapLength - c.buffer.size()));
        MbapFrame frame;
        QString why;
        const MbapTake take = TakeMbapFrame(&c.buffer, &frame, &why);
        if (take == MbapTake::Malformed) {
            {
                std::lock_guard<std::mutex> lock(m_countersMutex);
                ++m_counters.closedMalformed;
            }
            Drop(socket, why);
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
        Handle(c, frame);
        // Handle may have answered and closed nothing; the connection entry stays valid.
    }
}

void ModbusGateway::Handle(Connection &c, const MbapFrame &frame)
{
    {
        std::lock_guard<std::mutex> lock(m_countersMutex);
        ++m_counters.requests;
    }
    const GatewayPlan plan = PlanRequest(m_context, frame.unit, frame.pdu);
    const auto function = static_cast<std::uint8_t>(ByteAt(frame.pdu, 0));
    if (m_trace)
        Trace(QStringLiteral("gateway %1 #%2 unit %3 fn %4 %5 -> %6")
                  .arg(c.peer)
                  .arg(frame.transaction)
                  .arg(frame.unit)
                  .arg(Hex(function, 2), QString::fromLatin1(frame.pdu.mid(1).toHex()))
                  .arg(plan.kind == GatewayPlan::Answer
                           ? QStringLiteral("exception %1").arg(Hex(ByteAt(plan.answer, 1), 2))
                           : plan.kind == GatewayPlan::Silent ? QStringLiteral("no answer")
                                                              : plan.item.text));
    Waiter waiter { c.socket, frame.transaction, frame.unit, plan };
    switch (plan.kind) {
    case GatewayPlan::Silent:
        return;
    case GatewayPlan::Answer:
        ++c.inFlight;
        Answer(waiter, plan.answer);
        return;
    case GatewayPlan::Read:
        HandleRead(c, frame, plan);
        return;
    case GatewayPlan::Write:
        HandleWrite(c, frame, plan);
        return;
    }
}

void ModbusGateway::HandleRead(Connection &c, const MbapFrame &frame, const GatewayPlan &plan)
{
    ++c.inFlight;
    const Waiter waiter { c.socket, frame.transaction, frame.unit, plan };
    if (FreshInMirror(plan.item)) {
        NoteAsked(plan.item, true);
        {
            std::lock_guard<std::mutex> lock(m_countersMutex);
            ++m_counters.fromMirror;
        }
        Answer(waiter, ReadAnswer(plan.request, m_session.ReadValues(plan.item)));
        return;
    }
    NoteAsked(plan.item, false);
    for (auto it = m_oneShots.begin(); it != m_oneShots.end(); ++it) {
        if (Covers(it->item, plan.item)) {
            it->waiters << waiter;
            std::lock_guard<std::mutex> lock(m_countersMutex);
            ++m_counters.shared;
            return;
        }
    }
    const int id = m_session.QueueReadOnce(plan.item);
    m_oneShots.insert(id, OneShot { plan.item, { waiter } });
    std::lock_guard<std::mutex> lock(m_countersMutex);
    ++m_counters.oneShots;
}

void ModbusGateway::HandleWrite(Connection &c, const MbapFrame &frame, const GatewayPlan &plan)
{
    {
        std::lock_guard<std::mutex> lock(m_countersMutex);
        ++(plan.broadcast ? m_counters.broadcasts : m_counters.writes);
    }
    const int job = m_nextJob++;
    WriteJob w;
    w.waiter = Waiter { c.socket, frame.transaction, frame.unit, plan };
    for (const WriteRequest &write : plan.writes) {
        const int id = m_session.QueueWrite(write);
        w.open << id;
        m_writeOf.insert(id, job);
        m_recentWrites << RecentWrite { write.item, id, -1 };
    }
    if (!plan.broadcast)
        ++c.inFlight;
    m_writeJobs.insert(job, w);
}

void ModbusGateway::Answer(const Waiter &waiter, const QByteArray &pdu)
{
    if (!pdu.isEmpty() && (static_cast<std::uint8_t>(pdu.at(0)) & 0x80) != 0) {
        std::lock_guard<std::mutex> lock(m_countersMutex);
        ++m_counters.exceptions[static_cast<std::uint8_t>(ByteAt(pdu, 1))];
    }
    QTcpSocket *socket = waiter.socket.data();
    if (!socket)
        return;
    auto it = m_connections.find(socket);
    if (it == m_connections.end())
        return;
    const bool wasFull = it->inFlight >= m_config.maxInFlight;
    --it->inFlight;
    socket->write(MbapAnswer(waiter.transaction, waiter.unit, pdu));
    // Sent now rather than when the event loop comes round: a client waits for nothing else.
    // (A failing send may drop the connection right here: nothing of it is used after.)
    socket->flush();
    if (wasFull) // the connection was not read while its requests were at the bound
        QMetaObject::invokeMethod(
            this, [this, socket] { ReadFrom(socket); }, Qt::QueuedConnection);
}

void ModbusGateway::OnHostEvent(const HostEvent &event)
{
    if (event.kind != HostEventKind::ReadListRebuilt)
        return;
    std::lock_guard<std::mutex> lock(m_activeMutex);
    for (int i = 0; i < m_submitted.size(); ++i) {
        if (Texts(m_submitted.at(i)) == event.items) {
            m_active = m_submitted.at(i);
            m_submitted = m_submitted.mid(i + 1);
            return;
        }
    }
}

void ModbusGateway::OnRequestSettled(const HostRequest &request)
{
    SettledRequest settled { request, {} };
    if (request.kind == HostRequest::ReadOnce && request.status == 1 && request.target.type)
        settled.values = m_session.ReadValues(request.target);
    std::lock_guard<std::mutex> lock(m_settledMutex);
    const bool wake = m_settledQueue.empty();
    m_settledQueue.push_back(std::move(settled));
    if (wake)
        QCoreApplication::postEvent(this, new QEvent(kSettledEvent));
}

bool ModbusGateway::event(QEvent *e)
{
    std::deque<SettledRequest> settled;
    bool wakeUp = false;
    {
        // The wake-up event is made on the poll thread under this lock: read it under it too,
        // so a thread checker sees the order that Qt's own event queue gives.
        std::lock_guard<std::mutex> lock(m_settledMutex);
        wakeUp = e->type() == kSettledEvent;
        if (wakeUp)
            settled.swap(m_settledQueue);
    }
    if (!wakeUp)
        return QObject::event(e);
    for (const SettledRequest &s : settled)
        Settled(s);
    return true;
}

void ModbusGateway::Settled(const SettledRequest &settled)
{
    const int id = settled.request.id;
    if (m_oneShots.contains(id))
        SettleRead(id, settled);
    else if (m_writeOf.contains(id))
        SettleWrite(id, settled.request);
}

std::uint8_t ModbusGateway::RefusalException(const HostRequest &request) const
{
    return request.code == kListFull || request.result == kListFull
        ? std::uint8_t(0x06) // server device busy: the driver's list is full for now
        : kExceptionServerFailure;
}

void ModbusGateway::SettleRead(int id, const SettledRequest &settled)
{
    const OneShot shot = m_oneShots.take(id);
    const HostRequest &request = settled.request;
    const QVector<std::uint32_t> &values = settled.values;
    for (const Waiter &w : shot.waiters) {
        QByteArray pdu;
        if (request.status == 1) {
            const int offset = w.plan.item.start - shot.item.start;
            pdu = ReadAnswer(w.plan.request, values.mid(offset, w.plan.item.count));
        } else {
            pdu = ExceptionPdu(w.plan.request.function,
                               request.status == 2 ? kExceptionGatewayTarget
                                                   : RefusalException(request));
        }
        Trace(QStringLiteral("gateway #%1 %2: %3")
                  .arg(w.transaction)
                  .arg(w.plan.item.text, RequestOutcomeText(request)));
        Answer(w, pdu);
    }
}

void ModbusGateway::SettleWrite(int id, const HostRequest &request)
{
    const int job = m_writeOf.take(id);
    auto it = m_writeJobs.find(job);
    if (it == m_writeJobs.end())
        return;
    WriteJob &w = *it;
    w.open.removeAll(id);
    if (request.status == 2)
        w.givenUp = true;
    else if (request.status == 3 && w.refusal == 0)
        w.refusal = RefusalException(request);
    for (RecentWrite &r : m_recentWrites) {
        if (r.requestId == id)
            r.scansAtSettle = m_session.Scans();
    }
    if (!w.open.isEmpty())
        return;
    const WriteJob done = m_writeJobs.take(job);
    const GatewayPlan &plan = done.waiter.plan;
    Trace(QStringLiteral("gateway #%1 write %2: %3")
              .arg(done.waiter.transaction)
              .arg(plan.item.text, RequestOutcomeText(request)));
    if (plan.broadcast)
        return;
    const std::uint8_t function = plan.request.function;
    if (done.givenUp)
        Answer(done.waiter, ExceptionPdu(function, kExceptionGatewayTarget));
    else if (done.refusal)
        Answer(done.waiter, ExceptionPdu(function, done.refusal));
    else
        Answer(done.waiter, WriteEchoPdu(plan.request));
}

bool ModbusGateway::FreshInMirror(const Item &item) const
{
    const LineStats stats = m_session.Stats();
    const double maxAgeMs = m_config.maxAgeMs > 0 ? m_config.maxAgeMs : 2 * stats.lastScanMs;
    if (maxAgeMs <= 0)
        return false;
    const QVector<ItemState> states = m_session.ItemStates();
    const Micros now = m_session.Now();
    bool fresh = false;
    {
        std::lock_guard<std::mutex> lock(m_activeMutex);
        if (states.size() != m_active.size())
            return false; // a rebuild is under way
        for (int i = 0; i < m_active.size() && !fresh; ++i) {
            const ItemState &s = states.at(i);
            fresh = Covers(m_active.at(i), item) && s.lastOkUs >= 0
                && now - s.lastOkUs <= static_cast<Micros>(maxAgeMs * 1000);
        }
    }
    return fresh && !WrittenSinceScan(item);
}

// A write still waiting, or settled (served or not) since the last full scan began: the
// driver's mirror may hold the requested value, not the PLC's, so the read goes to the PLC.
bool ModbusGateway::WrittenSinceScan(const Item &item) const
{
    const qint64 scans = m_session.Scans();
    for (const RecentWrite &w : m_recentWrites) {
        const bool recent = w.scansAtSettle < 0 || scans < w.scansAtSettle + 2;
        if (recent && Overlaps(w.item, item))
            return true;
    }
    return false;
}

void ModbusGateway::NoteAsked(const Item &item, bool fromMirror)
{
    for (Learned &l : m_learned) {
        if (Covers(l.item, item))
            l.lastAsked.restart();
    }
    if (fromMirror)
        return;
    {
        std::lock_guard<std::mutex> lock(m_activeMutex);
        for (const Item &a : qAsConst(m_active)) {
            if (Covers(a, item))
                return; // polled already; only late
        }
    }
    for (Learned &l : m_learned) {
        if (SameRange(l.item, item)) {
            if (!l.polled && ++l.asks >= m_config.learnAfter) {
                int polled = 0;
                for (const Learned &k : qAsConst(m_learned))
                    polled += k.polled ? 1 : 0;
                if (polled < m_config.learnMax) {
                    l.polled = true;
                    m_rebuildWanted = true;
                }
            }
            return;
        }
    }
    // Candidates are bounded too: the one asked for least recently makes room.
    if (m_learned.size() >= 4 * m_config.learnMax) {
        int oldest = -1;
        for (int i = 0; i < m_learned.size(); ++i) {
            if (!m_learned.at(i).polled
                && (oldest < 0
                    || m_learned.at(i).lastAsked.elapsed()
                        > m_learned.at(oldest).lastAsked.elapsed()))
                oldest = i;
        }
        if (oldest < 0)
            return;
        m_learned.removeAt(oldest);
    }
    Learned l;
    l.item = item;
    l.lastAsked.start();
    l.asks = 1;
    if (l.asks >= m_config.learnAfter && m_config.learnMax > 0) {
        l.polled = true;
        m_rebuildWanted = true;
    }
    m_learned << l;
}

void ModbusGateway::RebuildPollList()
{
    QList<Item> items = m_baseItems;
    QStringList learned;
    for (const Learned &l : qAsConst(m_learned)) {
        if (l.polled) {
            items << l.item;
            learned << l.item.text;
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_activeMutex);
        m_submitted << items;
    }
    {
        std::lock_guard<std::mutex> lock(m_countersMutex);
        m_counters.learned = learned;
    }
    Trace(QStringLiteral("gateway poll list: %1").arg(Texts(items).join(QLatin1Char(' '))));
    m_session.Rebuild(items);
}

void ModbusGateway::Housekeep()
{
    // Connections: a frame stalled half way, or nothing asked for a long time.
    const QList<QTcpSocket *> sockets = m_connections.keys();
    for (QTcpSocket *socket : sockets) {
        const Connection &c = m_connections.value(socket);
        if (c.partialSince.isValid() && c.partialSince.elapsed() > m_config.stallMs)
            Drop(socket, QStringLiteral("a frame stalled for %1 ms").arg(m_config.stallMs));
        else if (c.inFlight == 0 && c.lastRequest.elapsed() > m_config.idleMs)
            Drop(socket, QStringLiteral("idle for %1 s").arg(m_config.idleMs / 1000));
    }
    // Learned ranges nobody asked for lately leave the poll list; stale candidates are dropped.
    for (int i = m_learned.size() - 1; i >= 0; --i) {
        if (m_learned.at(i).lastAsked.elapsed() > m_config.learnTtlMs) {
            m_rebuildWanted = m_rebuildWanted || m_learned.at(i).polled;
            m_learned.removeAt(i);
        }
    }
    if (m_rebuildWanted) {
        m_rebuildWanted = false;
        RebuildPollList();
    }
    const qint64 scans = m_session.Scans();
    for (int i = m_recentWrites.size() - 1; i >= 0; --i) {
        const qint64 settled = m_recentWrites.at(i).scansAtSettle;
        if (settled >= 0 && scans >= settled + 2)
            m_recentWrites.removeAt(i);
    }
    // Bounded all the same: beyond the bound the oldest are forgotten.
    while (m_recentWrites.size() > kRecentWritesKept)
        m_recentWrites.removeFirst();
    std::lock_guard<std::mutex> lock(m_countersMutex);
    if (m_rateClock.elapsed() >= 1000) {
        m_counters.requestsPerSecond
            = (m_counters.requests - m_requestsAtRate) * 1000.0 / m_rateClock.restart();
        m_requestsAtRate = m_counters.requests;
    }
}

QJsonObject ModbusGateway::StatsObject() const
{
    std::lock_guard<std::mutex> lock(m_countersMutex);
    const Counters &k = m_counters;
    QJsonObject exceptions;
    for (auto it = k.exceptions.constBegin(); it != k.exceptions.constEnd(); ++it)
        exceptions.insert(Hex(it.key(), 2), it.value());
    QJsonObject o;
    o.insert(QStringLiteral("port"), int(m_port));
    o.insert(QStringLiteral("clients"), k.clients);
    o.insert(QStringLiteral("requests"), k.requests);
    o.insert(QStringLiteral("requests_per_s"), k.requestsPerSecond);
    o.insert(QStringLiteral("from_mirror"), k.fromMirror);
    o.insert(QStringLiteral("one_shot_reads"), k.oneShots);
    o.insert(QStringLiteral("shared_reads"), k.shared);
    o.insert(QStringLiteral("writes"), k.writes);
    o.insert(QStringLiteral("broadcasts"), k.broadcasts);
    o.insert(QStringLiteral("exceptions"), exceptions);
    o.insert(QStringLiteral("refused_clients"), k.refusedClients);
    o.insert(QStringLiteral("closed_malformed"), k.closedMalformed);
    o.insert(QStringLiteral("learned"), QJsonArray::fromStringList(k.learned));
    o.insert(QStringLiteral("learn_max"), m_config.learnMax);
    return o;
}

void ModbusGateway::Trace(const QString &line) const
{
    if (m_trace)
        m_trace(line);
}
