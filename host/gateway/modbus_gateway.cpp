#include "host/gateway/modbus_gateway.h"

#include "host/gateway/gateway_worker.h"
#include "host/serve/http_guard.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QTcpServer>
#include <QThread>
#include <algorithm>
#ifdef Q_OS_LINUX
#include <sched.h>
#endif

// The listening socket: each connection's descriptor goes straight to the gateway, which hands
// it to an I/O thread, without a socket object on this thread.
class GatewayServer : public QTcpServer
{
public:
    GatewayServer(QObject *parent, std::function<void(qintptr)> take)
        : QTcpServer(parent)
        , m_take(std::move(take))
    {
    }

protected:
    void incomingConnection(qintptr descriptor) override { m_take(descriptor); }

private:
    std::function<void(qintptr)> m_take;
};

namespace {

constexpr int kHousekeepingMs = 250;
constexpr int kMaxAutoIoThreads = 8;
constexpr int kListFull = 1024; // the driver's in-band "list full, the rest dropped"
const auto kSettledEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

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

// What a write plan writes, to tell a client's repetition of it.
QString WriteKey(const GatewayPlan &plan)
{
    QString key;
    for (const WriteRequest &w : plan.writes)
        key += QStringLiteral("%1/%2=%3;").arg(w.item.station).arg(w.item.text).arg(w.value);
    return key;
}

QStringList Texts(const QList<Item> &items)
{
    QStringList texts;
    for (const Item &item : items)
        texts << item.text;
    return texts;
}

} // namespace

// The cores this process may run on: on Linux those of its affinity (taskset, a container's
// cpuset), elsewhere every core.
int UsableCores()
{
#ifdef Q_OS_LINUX
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return CPU_COUNT(&set);
#endif
    return QThread::idealThreadCount();
}

int GatewayIoThreads(const GatewayConfig &config)
{
    if (config.ioThreads > 0)
        return config.ioThreads;
    return std::clamp(UsableCores(), 1, kMaxAutoIoThreads);
}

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
    m_maxInFlight = config.maxInFlight;
    m_active = baseItems;
    QObject::connect(&m_housekeeping, &QTimer::timeout, this, [this] { Housekeep(); });
}

ModbusGateway::~ModbusGateway()
{
    Stop();
}

bool ModbusGateway::Listen(QString *error)
{
    m_server = new GatewayServer(this, [this](qintptr descriptor) { Accept(descriptor); });
    if (!m_server->listen(m_config.address, static_cast<quint16>(m_config.port))) {
        *error = QStringLiteral("dvp serve: --modbus-tcp %1:%2: %3")
                     .arg(m_config.host)
                     .arg(m_config.port)
                     .arg(m_server->errorString());
        return false;
    }
    m_port = m_server->serverPort();
    const int threads = GatewayIoThreads(m_config);
    for (int i = 0; i < threads; ++i) {
        m_workers.push_back(std::make_unique<GatewayWorker>(*this, i));
        m_workers.back()->Start();
    }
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
    for (const auto &worker : m_workers)
        worker->Finish();
    m_workers.clear();
}

void ModbusGateway::Accept(qintptr descriptor)
{
    if (m_workers.empty())
        return;
    // A place is taken here, in the order the clients came; the thread with the fewest
    // connections takes the client and checks its address, which it learns first.
    bool placed = false;
    {
        std::lock_guard<SessionMutex> lock(m_sharedMutex);
        placed = m_clients < m_config.maxClients;
        m_clients += placed ? 1 : 0;
        if (placed)
            m_placedIds.insert(m_nextConnection);
    }
    GatewayWorker *least = m_workers.front().get();
    for (const auto &worker : m_workers) {
        if (worker->Connections() < least->Connections())
            least = worker.get();
    }
    least->Take(descriptor, m_nextConnection++, placed);
}

bool ModbusGateway::AllowedLocked(const QHostAddress &address) const
{
    bool allowed = m_config.allow.isEmpty();
    // A client that reached an IPv6 socket with an IPv4 address is judged by the IPv4 one.
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    const QHostAddress plain = isV4 ? QHostAddress(v4) : address;
    for (const auto &subnet : qAsConst(m_config.allow))
        allowed = allowed || plain.isInSubnet(subnet);
    return allowed;
}

bool ModbusGateway::Allowed(const QHostAddress &address) const
{
    std::lock_guard<SessionMutex> lock(m_sharedMutex);
    return AllowedLocked(address);
}

QString ModbusGateway::Admit(const QHostAddress &address, bool placed, quint64 connection)
{
    QString refusal;
    {
        std::lock_guard<SessionMutex> lock(m_sharedMutex);
        const bool allowed = AllowedLocked(address);
        if (!allowed)
            refusal = QStringLiteral("not in --modbus-allow");
        else if (!placed)
            refusal = QStringLiteral("%1 clients connected (--modbus-max-clients)").arg(m_clients);
        if (!allowed && placed) {
            --m_clients; // its place is free again
            m_placedIds.erase(connection);
        }
    }
    if (!refusal.isEmpty()) {
        std::lock_guard<SessionMutex> lock(m_countersMutex);
        ++m_counters.refusedClients;
    }
    return refusal;
}

void ModbusGateway::Left(quint64 connection)
{
    std::lock_guard<SessionMutex> lock(m_sharedMutex);
    --m_clients;
    m_placedIds.erase(connection);
}

void ModbusGateway::Limits(int *stallMs, int *idleMs) const
{
    std::lock_guard<SessionMutex> lock(m_sharedMutex);
    *stallMs = m_config.stallMs;
    *idleMs = m_config.idleMs;
}

void ModbusGateway::CountException(const QByteArray &pdu)
{
    if (pdu.isEmpty() || (static_cast<std::uint8_t>(pdu.at(0)) & 0x80) == 0)
        return;
    std::lock_guard<SessionMutex> lock(m_countersMutex);
    ++m_counters.exceptions[static_cast<std::uint8_t>(ByteAt(pdu, 1))];
}

void ModbusGateway::CountMalformed()
{
    std::lock_guard<SessionMutex> lock(m_countersMutex);
    ++m_counters.closedMalformed;
}

void ModbusGateway::CountNotReading()
{
    std::lock_guard<SessionMutex> lock(m_countersMutex);
    ++m_counters.closedNotReading;
}

void ModbusGateway::StopAccepting()
{
    m_accepting = false;
    {
        std::lock_guard<SessionMutex> lock(m_inboxMutex);
        m_accepted = false;
    }
    if (m_server)
        m_server->close();
}

int ModbusGateway::Waiting() const
{
    std::lock_guard<SessionMutex> lock(m_inboxMutex);
    return m_oneShots.size() + m_writeJobs.size() + static_cast<int>(m_forwardQueue.size());
}

void ModbusGateway::SetLimits(const GatewayConfig &config)
{
    std::lock_guard<SessionMutex> lock(m_sharedMutex);
    const GatewayConfig kept = m_config;
    m_config = config;
    m_config.address = kept.address;
    m_config.host = kept.host;
    m_config.port = kept.port;
    m_config.readOnly = kept.readOnly;
    m_config.ioThreads = kept.ioThreads;
    m_maxInFlight = m_config.maxInFlight;
}

void ModbusGateway::CloseDisallowed()
{
    // The newest beyond the bound go: the clients that came first keep their places, as at a
    // connect. Each thread judges its own connections' addresses.
    QList<quint64> excess;
    int maxClients = 0;
    {
        std::lock_guard<SessionMutex> lock(m_sharedMutex);
        maxClients = m_config.maxClients;
        auto it = m_placedIds.rbegin();
        for (int n = static_cast<int>(m_placedIds.size()); n > maxClients; --n)
            excess << *it++;
    }
    for (const auto &worker : m_workers)
        worker->Recheck(excess, maxClients);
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
    for (const WriteJob &job : jobs) {
        for (const Waiter &w : job.waiters) {
            if (!w.plan.broadcast)
                Answer(w, ExceptionPdu(w.plan.request.function, kExceptionGatewayTarget));
        }
    }
}

bool ModbusGateway::AnswerFromMirror(const GatewayPlan &plan, QByteArray *pdu)
{
    QVector<std::uint32_t> values;
    if (!CurrentInTable(plan.item, &values))
        return false;
    NoteAsked(plan.item, true);
    m_fromMirror.fetch_add(1, std::memory_order_relaxed);
    *pdu = ReadAnswer(plan.request, values);
    return true;
}

bool ModbusGateway::PlcSilent(int station) const
{
    const PlcState plc = m_session.Elements().Plc(m_session.Now());
    return plc == PlcState::NoAnswer || plc == PlcState::LineLost
        || m_session.Stations().IsSilent(station);
}

void ModbusGateway::Forward(const Waiter &waiter)
{
    Deposit(&waiter, nullptr);
}

void ModbusGateway::Deposit(const Waiter *forwarded, const SettledRequest *settled)
{
    std::lock_guard<SessionMutex> lock(m_inboxMutex);
    if (forwarded && !m_accepted)
        return; // stopping: taken as unread, like what arrives after the stop
    if (forwarded)
        m_forwardQueue.push_back(*forwarded);
    if (settled)
        m_settledQueue.push_back(*settled);
    if (m_forwardQueue.size() + m_settledQueue.size() == 1)
        PostWakeUp(this, kSettledEvent);
}

void ModbusGateway::HandleForwarded(const Waiter &waiter)
{
    if (waiter.plan.kind == GatewayPlan::Write)
        HandleWrite(waiter);
    else
        HandleRead(waiter);
}

void ModbusGateway::HandleRead(const Waiter &waiter)
{
    // The mirror may have caught up since the I/O thread looked.
    QByteArray pdu;
    if (AnswerFromMirror(waiter.plan, &pdu)) {
        Answer(waiter, pdu);
        return;
    }
    const Item &item = waiter.plan.item;
    NoteAsked(item, false);
    if (PlcSilent(item.station)) {
        Answer(waiter, ExceptionPdu(waiter.plan.request.function, kExceptionGatewayTarget));
        return;
    }
    for (auto it = m_oneShots.begin(); it != m_oneShots.end(); ++it) {
        if (Covers(it->item, item)) {
            it->waiters << waiter;
            std::lock_guard<SessionMutex> lock(m_countersMutex);
            ++m_counters.shared;
            return;
        }
    }
    const int job = m_nextJob++;
    m_oneShots.insert(job, OneShot { item, { waiter } });
    RequestOptions options;
    options.origin = QStringLiteral("gateway");
    options.settled = [this, job](const HostRequest &request) {
        const SettledRequest settled { job, true, request };
        Deposit(nullptr, &settled);
    };
    int answerMs = 0;
    {
        std::lock_guard<SessionMutex> lock(m_sharedMutex);
        answerMs = m_config.answerMs;
    }
    QTimer::singleShot(answerMs, this, [this, job] { ExpireRead(job); });
    m_session.QueueReadOnce(item, options);
    std::lock_guard<SessionMutex> lock(m_countersMutex);
    ++m_counters.oneShots;
}

void ModbusGateway::ExpireRead(int job)
{
    const auto it = m_oneShots.find(job);
    if (it == m_oneShots.end())
        return;
    // The client is answered now; the read may still come back and refresh the table.
    const OneShot shot = *it;
    m_oneShots.erase(it);
    for (const Waiter &w : shot.waiters) {
        Trace(QStringLiteral("gateway #%1 %2: no answer within %3 ms")
                  .arg(w.transaction)
                  .arg(w.plan.item.text)
                  .arg(m_config.answerMs));
        Answer(w, ExceptionPdu(w.plan.request.function, kExceptionGatewayTarget));
    }
}

void ModbusGateway::HandleWrite(const Waiter &waiter)
{
    const GatewayPlan &plan = waiter.plan;
    {
        std::lock_guard<SessionMutex> lock(m_countersMutex);
        ++(plan.broadcast ? m_counters.broadcasts : m_counters.writes);
    }
    const QString key = WriteKey(plan);
    if (!plan.broadcast) {
        // A client that timed out and sent the same write again waits for the first one.
        for (WriteJob &pending : m_writeJobs) {
            if (pending.key == key) {
                pending.waiters << waiter;
                return;
            }
        }
        if (PlcSilent(plan.item.station)) {
            Answer(waiter, ExceptionPdu(plan.request.function, kExceptionGatewayTarget));
            return;
        }
    }
    const int job = m_nextJob++;
    WriteJob w;
    w.waiters << waiter;
    w.key = key;
    w.open = plan.writes.size();
    m_writeJobs.insert(job, w);
    int answerMs = 0;
    {
        std::lock_guard<SessionMutex> lock(m_sharedMutex);
        answerMs = m_config.answerMs;
    }
    for (const WriteRequest &write : plan.writes) {
        RequestOptions options;
        options.deadlineMs = answerMs;
        options.origin = QStringLiteral("gateway %1 unit %2").arg(waiter.peer).arg(waiter.unit);
        options.settled = [this, job](const HostRequest &request) {
            const SettledRequest settled { job, false, request };
            Deposit(nullptr, &settled);
        };
        m_session.QueueWrite(write, options);
    }
}

void ModbusGateway::Answer(const Waiter &waiter, const QByteArray &pdu)
{
    CountException(pdu);
    if (waiter.worker < 0 || waiter.worker >= static_cast<int>(m_workers.size()))
        return;
    m_workers[static_cast<size_t>(waiter.worker)]->Deliver(
        waiter.connection, MbapAnswer(waiter.transaction, waiter.unit, pdu));
}

void ModbusGateway::OnHostEvent(const HostEvent &event)
{
    if (event.kind != HostEventKind::ReadListRebuilt)
        return;
    std::lock_guard<SessionMutex> lock(m_sharedMutex);
    for (int i = 0; i < m_submitted.size(); ++i) {
        if (Texts(m_submitted.at(i)) == event.items) {
            m_active = m_submitted.at(i);
            m_submitted = m_submitted.mid(i + 1);
            return;
        }
    }
}

bool ModbusGateway::event(QEvent *e)
{
    std::deque<SettledRequest> settled;
    std::deque<Waiter> forwarded;
    bool wakeUp = false;
    {
        // The wake-up event is made under this lock: read it under it too, so a thread checker
        // sees the order that Qt's own event queue gives.
        std::lock_guard<SessionMutex> lock(m_inboxMutex);
        wakeUp = e->type() == kSettledEvent;
        if (wakeUp) {
            settled.swap(m_settledQueue);
            forwarded.swap(m_forwardQueue);
        }
    }
    if (!wakeUp)
        return QObject::event(e);
    for (const Waiter &w : forwarded)
        HandleForwarded(w);
    for (const SettledRequest &s : settled)
        Settled(s);
    return true;
}

void ModbusGateway::Settled(const SettledRequest &settled)
{
    if (settled.read)
        SettleRead(settled.job, settled.request);
    else
        SettleWrite(settled.job, settled.request);
}

std::uint8_t ModbusGateway::RefusalException(const HostRequest &request) const
{
    return request.code == kListFull || request.result == kListFull
        ? std::uint8_t(0x06) // server device busy: the driver's list is full for now
        : kExceptionServerFailure;
}

void ModbusGateway::SettleRead(int job, const HostRequest &request)
{
    if (!m_oneShots.contains(job))
        return; // answered at its deadline already
    const OneShot shot = m_oneShots.take(job);
    const QVector<std::uint32_t> &values = request.values;
    for (const Waiter &w : qAsConst(shot.waiters)) {
        QByteArray pdu;
        if (request.Served() && values.size() == shot.item.count) {
            const int offset = w.plan.item.start - shot.item.start;
            pdu = ReadAnswer(w.plan.request, values.mid(offset, w.plan.item.count));
        } else {
            pdu = ExceptionPdu(w.plan.request.function,
                               request.status == RequestStatus::Refused ? RefusalException(request)
                                                                        : kExceptionGatewayTarget);
        }
        Trace(QStringLiteral("gateway #%1 %2: %3")
                  .arg(w.transaction)
                  .arg(w.plan.item.text, RequestOutcomeText(request)));
        Answer(w, pdu);
    }
}

void ModbusGateway::SettleWrite(int job, const HostRequest &request)
{
    auto it = m_writeJobs.find(job);
    if (it == m_writeJobs.end())
        return;
    WriteJob &w = *it;
    --w.open;
    w.last = request;
    if (request.status == RequestStatus::GivenUp || request.status == RequestStatus::Expired)
        w.givenUp = true;
    else if (request.status == RequestStatus::Refused && w.refusal == 0)
        w.refusal = RefusalException(request);
    if (w.open > 0)
        return;
    const WriteJob done = m_writeJobs.take(job);
    for (const Waiter &waiter : done.waiters) {
        const GatewayPlan &plan = waiter.plan;
        Trace(QStringLiteral("gateway #%1 write %2: %3")
                  .arg(waiter.transaction)
                  .arg(plan.item.text, RequestOutcomeText(done.last)));
        if (plan.broadcast)
            continue;
        const std::uint8_t function = plan.request.function;
        if (done.givenUp)
            Answer(waiter, ExceptionPdu(function, kExceptionGatewayTarget));
        else if (done.refusal)
            Answer(waiter, ExceptionPdu(function, done.refusal));
        else
            Answer(waiter, WriteEchoPdu(plan.request));
    }
}

bool ModbusGateway::CurrentInTable(const Item &item, QVector<std::uint32_t> *values) const
{
    int maxAgeMs = 0;
    {
        std::lock_guard<SessionMutex> lock(m_sharedMutex);
        maxAgeMs = m_config.maxAgeMs;
    }
    std::vector<ElementView> views;
    if (!m_session.Elements().ViewRange(*item.type, item.station, item.start, item.count,
                                        m_session.Now(), &views))
        return false;
    values->clear();
    for (const ElementView &v : views) {
        // Good by the stale age, and no write from any front end since it was read: the value
        // is the PLC's, not one the mirror took ahead of it.
        if (!v.Current() || (maxAgeMs > 0 && v.ageUs > Micros(maxAgeMs) * 1000))
            return false;
        values->append(v.value);
    }
    return true;
}

void ModbusGateway::NoteAsked(const Item &item, bool fromMirror)
{
    std::lock_guard<SessionMutex> lock(m_sharedMutex);
    for (Learned &l : m_learned) {
        if (Covers(l.item, item))
            l.lastAsked.restart();
    }
    if (fromMirror)
        return;
    for (const Item &a : qAsConst(m_active)) {
        if (Covers(a, item))
            return; // polled already; only late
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
    {
        std::lock_guard<SessionMutex> lock(m_sharedMutex);
        for (const Learned &l : qAsConst(m_learned)) {
            if (l.polled) {
                items << l.item;
                learned << l.item.text;
            }
        }
        m_submitted << items;
    }
    {
        std::lock_guard<SessionMutex> lock(m_countersMutex);
        m_counters.learned = learned;
    }
    Trace(QStringLiteral("gateway poll list: %1").arg(Texts(items).join(QLatin1Char(' '))));
    m_session.Rebuild(items);
}

void ModbusGateway::Housekeep()
{
    bool rebuild = false;
    {
        std::lock_guard<SessionMutex> lock(m_sharedMutex);
        // Learned ranges nobody asked for lately leave the poll list; stale candidates are
        // dropped.
        for (int i = m_learned.size() - 1; i >= 0; --i) {
            if (m_learned.at(i).lastAsked.elapsed() > m_config.learnTtlMs) {
                m_rebuildWanted = m_rebuildWanted || m_learned.at(i).polled;
                m_learned.removeAt(i);
            }
        }
        rebuild = m_rebuildWanted;
        m_rebuildWanted = false;
    }
    if (rebuild)
        RebuildPollList();
    if (m_rateClock.elapsed() >= 1000) {
        const qint64 requests = m_requests.load(std::memory_order_relaxed);
        std::lock_guard<SessionMutex> lock(m_countersMutex);
        m_counters.requestsPerSecond
            = (requests - m_requestsAtRate) * 1000.0 / m_rateClock.restart();
        m_requestsAtRate = requests;
    }
}

QJsonObject ModbusGateway::StatsObject() const
{
    int clients = 0;
    int learnMax = 0;
    const qint64 unsent = m_unsent.load(std::memory_order_relaxed);
    {
        std::lock_guard<SessionMutex> lock(m_sharedMutex);
        clients = m_clients;
        learnMax = m_config.learnMax;
    }
    std::lock_guard<SessionMutex> lock(m_countersMutex);
    const Counters &k = m_counters;
    QJsonObject exceptions;
    for (auto it = k.exceptions.constBegin(); it != k.exceptions.constEnd(); ++it)
        exceptions.insert(HexDigits(it.key(), 2), it.value());
    QJsonObject o;
    o.insert(QStringLiteral("port"), int(m_port));
    o.insert(QStringLiteral("clients"), clients);
    o.insert(QStringLiteral("requests"), m_requests.load(std::memory_order_relaxed));
    o.insert(QStringLiteral("requests_per_s"), k.requestsPerSecond);
    o.insert(QStringLiteral("from_mirror"), m_fromMirror.load(std::memory_order_relaxed));
    o.insert(QStringLiteral("one_shot_reads"), k.oneShots);
    o.insert(QStringLiteral("shared_reads"), k.shared);
    o.insert(QStringLiteral("writes"), k.writes);
    o.insert(QStringLiteral("broadcasts"), k.broadcasts);
    o.insert(QStringLiteral("exceptions"), exceptions);
    o.insert(QStringLiteral("refused_clients"), k.refusedClients);
    o.insert(QStringLiteral("closed_malformed"), k.closedMalformed);
    o.insert(QStringLiteral("closed_not_reading"), k.closedNotReading);
    o.insert(QStringLiteral("unsent_bytes"), unsent);
    o.insert(QStringLiteral("unsent_max_per_client"), GatewayWorker::kMaxUnsentBytes);
    o.insert(QStringLiteral("learned"), QJsonArray::fromStringList(k.learned));
    o.insert(QStringLiteral("learn_max"), learnMax);
    return o;
}

void ModbusGateway::Trace(const QString &line) const
{
    if (m_trace)
        m_trace(line);
}
