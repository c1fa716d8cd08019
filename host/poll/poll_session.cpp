#include "host/poll/poll_session.h"

#include "host/driver/driver_api.h"
#include "host/poll/block_limits.h"
#include "host/poll/request_book.h"
#include "protocol/encoding.h"

#include <QFile>
#include <QThread>
#include <algorithm>

namespace {

constexpr int kReconnectMs = 1000;
constexpr int kIdleWaitMs = 100;
constexpr int kTurnaroundMs = 100;

// A QThread running one function: the serial port and the socket register notifiers with
// their thread's event dispatcher, which only a QThread has, and not every Qt build has
// QThread::create. ThreadSanitizer does not see its join (tests/host/tsan.supp says why).
class FunctionThread : public QThread
{
public:
    explicit FunctionThread(std::function<void()> body)
        : m_body(std::move(body))
    {
    }

protected:
    void run() override { m_body(); }

private:
    std::function<void()> m_body;
};

} // namespace

void VarRange(const VarInfo &var, const RegisterType &type, qint64 *first, qint64 *n)
{
    *first = var.start;
    *n = type.kind == RegKind::Bit ? 8LL * var.count : var.count;
}

std::atomic<PollSession *> PollSession::s_active { nullptr };

QString PollSettings::Describe() const
{
    QString s = line.Describe();
    s += multiStation ? QStringLiteral(" multi-station")
                      : QStringLiteral(" station %1").arg(station);
    s += QStringLiteral(", block %1, timeout %2 s, retries %3")
             .arg(autoBlockSize ? QStringLiteral("auto") : QString::number(blockSize))
             .arg(timeoutMs / 1000.0, 0, 'f', 2)
             .arg(retries);
    if (line.localEcho)
        s += QStringLiteral(", local echo");
    return s;
}

QString GiveUpReason(int code)
{
    if (code >= 71 && code <= 82)
        return QStringLiteral("wrong length (%1)").arg(code);
    if (code >= 41 && code <= 52)
        return QStringLiteral("no answer (%1)").arg(code);
    if (code >= 11 && code <= 22)
        return QStringLiteral("bad LRC or not this request's answer (%1)").arg(code);
    return QStringLiteral("result %1").arg(code);
}

QString ResultText(int code)
{
    if (code == 1)
        return QStringLiteral("accepted");
    if (code == 0)
        return QStringLiteral("refused, repeated");
    return QStringLiteral("given up: ") + GiveUpReason(code);
}

const char *RequestStatusName(RequestStatus status)
{
    switch (status) {
    case RequestStatus::Pending:
        return "pending";
    case RequestStatus::Served:
        return "served";
    case RequestStatus::GivenUp:
        return "given up";
    case RequestStatus::Refused:
        return "refused";
    case RequestStatus::Expired:
        return "expired";
    }
    return "pending";
}

QString RequestOutcomeText(const HostRequest &request)
{
    switch (request.status) {
    case RequestStatus::Pending:
        return QStringLiteral("pending");
    case RequestStatus::Served:
        return request.broadcast ? QStringLiteral("broadcast, unconfirmed")
                                 : QStringLiteral("served");
    case RequestStatus::GivenUp:
        return QStringLiteral("given up: ")
            + (request.reason.isEmpty() ? GiveUpReason(request.code) : request.reason);
    case RequestStatus::Expired:
        return QStringLiteral("expired, not sent");
    case RequestStatus::Refused:
        break;
    }
    return QStringLiteral("refused: ")
        + (request.reason.isEmpty() ? QStringLiteral("result %1").arg(request.code)
                                    : request.reason);
}

QString ItemStatusText(ItemStatus status)
{
    switch (status) {
    case ItemStatus::Pending:
        return QStringLiteral("pending");
    case ItemStatus::Ok:
        return QStringLiteral("ok");
    case ItemStatus::Stale:
        return QStringLiteral("stale");
    case ItemStatus::GivenUp:
        return QStringLiteral("given up");
    }
    return QString();
}

QStringList NeverReadItems(const Snapshot &snapshot)
{
    QStringList items;
    for (const ItemSnapshot &is : snapshot.items) {
        // Per element: an item split over several requests may have a part never read.
        bool allRead = true;
        for (int i = 0; i < is.item.count; ++i)
            allRead = allRead && is.state.ElementRead(i);
        if (!allRead)
            items << is.item.text;
    }
    return items;
}

double LineStats::LossPercent() const
{
    return requests
        ? 100.0 * static_cast<double>(requests - accepted) / static_cast<double>(requests)
        : 0;
}

double LineStats::Tps() const
{
    return elapsedUs > 0 ? static_cast<double>(accepted) * 1e6 / static_cast<double>(elapsedUs) : 0;
}

PollSession::PollSession(DriverApi &api, const PollSettings &settings)
    : m_api(api)
    , m_settings(settings)
    , m_book(std::make_unique<RequestBook>())
    , m_stationWatch(settings.stationProbe)
    , m_blockLimits(std::make_unique<BlockLimits>(settings.autoBlockSize, settings.timeoutMs))
{
    m_comInfo.blockSize = settings.blockSize;
    m_comInfo.stationNo = settings.station;
    m_comInfo.retryLimit = settings.retries;
    m_comInfo.multiStation = settings.multiStation ? 1 : 0;
    m_comInfo.writeMode = 2;
    m_comInfo.callbackTag = settings.callbackTag;
    m_elements.SetRule(settings.staleAgeMs, settings.timeoutMs, settings.retries,
                       settings.scanDelayMs);
    // The local offset is taken here, once: converting to local time on the session's threads
    // would go through the C library's time zone state from several threads at once.
    m_utcOffset = QDateTime::currentDateTime().offsetFromUtc();
    m_clock.start();
}

PollSession::~PollSession()
{
    Stop();
}

void PollSession::AddObserver(PollObserver *observer)
{
    m_observers.append(observer);
}

void PollSession::SetSnapshotHandler(SnapshotHandler handler)
{
    m_snapshotHandler = std::move(handler);
}

void PollSession::SetItems(const QList<Item> &items)
{
    QList<Item> table;
    QVector<int> staleAges;
    TableItems(items, &table, &staleAges);
    std::lock_guard<SessionMutex> lock(m_stateMutex);
    m_items = items;
    m_itemStates = QVector<ItemState>(items.size());
    m_elements.SetItems(table, m_settings.multiStation, staleAges);
}

void PollSession::SetOwnReads(const QList<Item> &items, const QVector<int> &staleAgesMs)
{
    std::lock_guard<SessionMutex> lock(m_queueMutex);
    m_ownItems = items;
    m_ownStaleMs = staleAgesMs;
}

void PollSession::TableItems(const QList<Item> &cyclic, QList<Item> *table,
                             QVector<int> *staleAgesMs) const
{
    std::lock_guard<SessionMutex> lock(m_queueMutex);
    *table = cyclic;
    *table << m_ownItems;
    *staleAgesMs = QVector<int>(cyclic.size(), 0);
    *staleAgesMs << m_ownStaleMs;
}

QDateTime PollSession::WallTime() const
{
    return QDateTime::currentDateTimeUtc().toOffsetFromUtc(m_utcOffset);
}

Micros PollSession::Now() const
{
    return m_clock.nsecsElapsed() / 1000;
}

bool PollSession::Start(QString *error, LineFactory factory)
{
    PollSession *none = nullptr;
    if (!s_active.compare_exchange_strong(none, this)) {
        *error = QStringLiteral("another poll session is running in this process");
        return false;
    }
    m_factory = factory ? std::move(factory)
                        : LineFactory([this] { return Line::Create(m_settings.line); });
    m_api.SetComInfo(&m_comInfo);
    m_api.RegistCallBackFuncIntf(&PollSession::DriverCallback, 0);
    m_api.FlashLocalRegister(0, 0, 0);
    m_stop = false;
    m_screenStop = false;

    // The poll thread opens the line (the port belongs to the thread that opens it) and tells
    // how that went before the session counts as started.
    bool openDone = false;
    QString failure;
    m_pollThread = new FunctionThread([this, &openDone, &failure] {
        m_line = m_factory();
        m_line->SetInterrupt(&m_stop);
        const bool ok = m_line->Open();
        {
            std::lock_guard<SessionMutex> lock(m_queueMutex);
            failure = ok ? QString() : m_line->ErrorString();
            if (!ok)
                m_line.reset();
            openDone = true;
            // Under the lock: Start goes on, and may delete this thread, only after it.
            m_queueWake.NotifyAll();
        }
        if (ok)
            PollThread();
    });
    m_pollThread->start();
    {
        std::unique_lock<SessionMutex> lock(m_queueMutex);
        while (!openDone)
            m_queueWake.WaitFor(lock, 1000, [&openDone] { return openDone; });
    }
    if (!failure.isEmpty()) {
        m_pollThread->wait();
        delete m_pollThread;
        m_pollThread = nullptr;
        s_active = nullptr;
        *error = failure;
        return false;
    }
    m_running = true;
    m_screenThread = std::make_unique<SessionThread>([this] { ScreenThread(); });
    return true;
}

void PollSession::HandOver() const
{
    // Taken last by the poll thread and by Stop after joining it: all the thread did is then
    // ordered before what follows the join for every checker, also for ThreadSanitizer, which
    // does not see inside QThread::wait.
    std::lock_guard<SessionMutex> lock(m_stateMutex);
}

void PollSession::Stop()
{
    if (!m_pollThread && !m_screenThread)
        return;
    {
        std::lock_guard<SessionMutex> lock(m_queueMutex);
        m_stop = true;
    }
    m_queueWake.NotifyAll();
    if (m_pollThread) {
        m_pollThread->wait();
        delete m_pollThread;
        m_pollThread = nullptr;
    }
    {
        std::lock_guard<SessionMutex> lock(m_stateMutex);
        m_screenStop = true;
    }
    m_screenWake.NotifyAll();
    m_screenThread.reset(); // joins it
    HandOver();
    m_running = false;
    PollSession *self = this;
    s_active.compare_exchange_strong(self, nullptr);
}

int PollSession::QueueWrite(const WriteRequest &write, RequestOptions options)
{
    int id = 0;
    {
        std::lock_guard<SessionMutex> lock(m_stateMutex);
        const Micros now = Now();
        const int ms = options.deadlineMs == 0 ? m_settings.writeDeadlineMs : options.deadlineMs;
        id = m_book->Add(HostRequest::Write, write.item, write.valueText, write.value, now,
                         ms > 0 ? now + Micros(ms) * 1000 : 0, options.origin);
        if (!write.values.isEmpty())
            m_book->SetElementValues(id, write.values);
        if (options.settled)
            m_callbacksOf.insert(id, std::move(options.settled));
        m_elements.NoteWriteQueued(write.item);
        if (!m_taking)
            m_book->Refuse(id, QStringLiteral("dvp is stopping"), now);
        else if (m_lineLost && ms > 0)
            // A write with a deadline is not kept for a line that may be away for hours.
            m_book->Refuse(id, QStringLiteral("line lost"), now);
        else if (m_settings.multiStation && m_stationWatch.IsSilent(write.item.station))
            m_book->Refuse(id, StationWatch::RefusalText(write.item.station), now);
    }
    WakeForRequests();
    return id;
}

int PollSession::QueueReadOnce(const Item &item, RequestOptions options)
{
    int id = 0;
    {
        std::lock_guard<SessionMutex> lock(m_stateMutex);
        const Micros now = Now();
        id = m_book->Add(HostRequest::ReadOnce, item, QString(), 0, now,
                         options.deadlineMs > 0 ? now + Micros(options.deadlineMs) * 1000 : 0,
                         options.origin);
        if (options.settled)
            m_callbacksOf.insert(id, std::move(options.settled));
        if (!m_taking)
            m_book->Refuse(id, QStringLiteral("dvp is stopping"), now);
        else if (m_settings.multiStation && m_stationWatch.IsSilent(item.station))
            m_book->Refuse(id, StationWatch::RefusalText(item.station), now);
    }
    WakeForRequests();
    return id;
}

void PollSession::StopTaking(int graceMs)
{
    {
        std::lock_guard<SessionMutex> lock(m_stateMutex);
        m_taking = false;
    }
    const auto settledWithin = [this](int ms) {
        QElapsedTimer waited;
        waited.start();
        while (m_running && !RequestsSettled() && waited.elapsed() < ms)
            QThread::msleep(10);
    };
    settledWithin(graceMs);
    if (!m_running || RequestsSettled())
        return;
    {
        std::lock_guard<SessionMutex> lock(m_stateMutex);
        m_withdrawAll = true;
    }
    WakeForRequests();
    // What is on the line now settles within its retries; a little more for the last turn.
    settledWithin((m_settings.retries + 1) * m_settings.timeoutMs + 2000);
}

void PollSession::WakeForRequests()
{
    {
        std::lock_guard<SessionMutex> lock(m_queueMutex);
        m_requestsQueued = true;
    }
    m_queueWake.NotifyAll();
}

void PollSession::Rebuild(const QList<Item> &items)
{
    {
        std::lock_guard<SessionMutex> lock(m_queueMutex);
        m_rebuildPending = true;
        m_rebuildItems = items;
    }
    m_queueWake.NotifyAll();
}

LineStats PollSession::Stats() const
{
    std::lock_guard<SessionMutex> lock(m_stateMutex);
    LineStats s = m_stats;
    s.elapsedUs = Now();
    return s;
}

QVector<ItemState> PollSession::ItemStates() const
{
    // A copy of its own, made under the lock: a shared one would be written by the poll
    // thread in place once this copy's reference is dropped, ordered only by Qt's reference
    // counts, which ThreadSanitizer does not see in an uninstrumented Qt.
    std::lock_guard<SessionMutex> lock(m_stateMutex);
    QVector<ItemState> states = m_itemStates;
    states.detach();
    return states;
}

std::vector<Micros> PollSession::ItemReadTimes() const
{
    std::lock_guard<SessionMutex> lock(m_stateMutex);
    std::vector<Micros> times;
    times.reserve(static_cast<std::size_t>(m_itemStates.size()));
    for (const ItemState &s : m_itemStates)
        times.push_back(s.lastOkUs);
    return times;
}

QList<HostRequest> PollSession::Requests() const
{
    std::lock_guard<SessionMutex> lock(m_stateMutex);
    return m_book->Requests();
}

bool PollSession::RequestsSettled() const
{
    std::lock_guard<SessionMutex> lock(m_stateMutex);
    return m_book->AllSettled();
}

qint64 PollSession::Scans() const
{
    std::lock_guard<SessionMutex> lock(m_stateMutex);
    return m_stats.scans;
}

bool PollSession::AnythingFailed() const
{
    std::lock_guard<SessionMutex> lock(m_stateMutex);
    return m_failed || m_book->AnyFailed();
}

void ItemState::MarkRead(int count, int from, int to, Micros now)
{
    const auto n = static_cast<std::size_t>(std::max(count, 0));
    if (readUs.size() != n)
        readUs.resize(n, -1);
    from = std::max(from, 0);
    to = std::min(to, count);
    if (from < to)
        std::fill(readUs.begin() + from, readUs.begin() + to, now);
    lastOkUs = readUs.empty() ? -1 : *std::min_element(readUs.begin(), readUs.end());
}

Snapshot PollSession::TakeSnapshot(bool scanEnd) const
{
    Snapshot s;
    QList<Item> items;
    {
        std::lock_guard<SessionMutex> lock(m_stateMutex);
        items = m_items;
        s.stats = m_stats;
        s.scan = m_stats.scans;
        s.lineLost = m_lineLost;
        for (int i = 0; i < items.size(); ++i) {
            ItemSnapshot is;
            is.item = items.at(i);
            is.state = m_itemStates.value(i);
            s.items.append(is);
        }
    }
    s.scanEnd = scanEnd;
    s.us = Now();
    s.stats.elapsedUs = s.us;
    s.wallTime = WallTime();
    // The screen's read: out of the driver's mirror, without the line.
    for (ItemSnapshot &is : s.items)
        is.values = ReadValues(is.item);
    return s;
}

QVector<std::uint32_t> PollSession::ReadValues(const Item &item) const
{
    QByteArray bytes;
    m_api.GetRegisterData(QLatin1String(item.type->name), item.start, item.station, bytes,
                          item.HostCount());
    return ElementValues(item, bytes, m_settings.multiStation);
}

void PollSession::DriverCallback(int tag, int ownerId, int itemId, int status)
{
    // Runs inside DataCom or ComCommunication on the poll thread, with the driver's list lock
    // held: only note it here; it is told after the driver call returns.
    if (PollSession *session = s_active.load())
        session->m_callbacks.append({ tag, ownerId, itemId, status });
}

void PollSession::Emit(const HostEvent &event)
{
    HostEvent e = event;
    e.polls = m_polls;
    for (PollObserver *o : qAsConst(m_observers))
        o->OnHostEvent(e);
}

void PollSession::WaitPoll(int ms, bool wakeOnRequests)
{
    std::unique_lock<SessionMutex> lock(m_queueMutex);
    m_queueWake.WaitFor(lock, ms, [this, wakeOnRequests] {
        return m_stop.load() || (wakeOnRequests && (m_requestsQueued || m_rebuildPending));
    });
}

void PollSession::PollThread()
{
    QList<Item> items;
    {
        std::lock_guard<SessionMutex> lock(m_stateMutex);
        items = m_items;
    }
    QString note;
    const int station
        = m_settings.multiStation && !items.isEmpty() ? items.first().station : m_settings.station;
    m_comInfo.blockSize
        = m_blockLimits->AtStart(*m_line, items, station, m_comInfo.blockSize, &note);
    PerformRebuild(items, note);
    m_scanStartUs = Now();
    // For the tests of the service's watchdog: while this file exists the poll thread hangs,
    // as a poll thread stuck in a call would.
    const QByteArray hangFile = qgetenv("DVP_TEST_POLL_HANG_FILE");
    while (!m_stop) {
        if (!hangFile.isEmpty() && QFile::exists(QString::fromLocal8Bit(hangFile))) {
            QThread::msleep(20);
            continue;
        }
        if (m_pollingDone) {
            WaitPoll(kIdleWaitMs, false);
            continue;
        }
        if (m_line->IsLost()) {
            Reconnect();
            continue;
        }
        PollOnce();
    }
    m_line->Close();
    m_line.reset();
    HandOver();
}

bool PollSession::PollOnce()
{
    PerformQueued();
    m_turns.fetch_add(1, std::memory_order_relaxed);
    ComFrame *frame = m_inFlight;
    if (frame && StaleInFlight(frame)) {
        // A write that went out before the line was lost, and whose time ran out meanwhile, is
        // not sent again now: it is given up, as the PLC never confirmed it.
        m_inFlight = nullptr;
        GiveUpUnsent(frame, 0);
        return true;
    }
    if (!frame) {
        // A station out of the scan is probed between two of the driver's requests.
        if (const int station = m_stationWatch.ProbeDue(Now())) {
            ProbeStation(station);
            return true;
        }
        m_framePoll = m_polls++;
        frame = m_api.ComCommunication();
        HandleCallbacks();
        if (frame && WithdrawIfExpired(frame))
            return true;
    }
    if (!frame) {
        // Nothing to send now: wait for a request from a screen, or look again shortly.
        WaitPoll(kIdleWaitMs, true);
        return true;
    }
    Exchange(frame);
    return true;
}

void PollSession::PerformQueued()
{
    bool rebuild = false;
    QList<Item> items;
    {
        std::lock_guard<SessionMutex> lock(m_queueMutex);
        m_requestsQueued = false;
        rebuild = m_rebuildPending;
        m_rebuildPending = false;
        items = m_rebuildItems;
    }
    if (rebuild) {
        {
            std::lock_guard<SessionMutex> lock(m_stateMutex);
            m_items = items;
            m_itemStates = QVector<ItemState>(items.size());
        }
        PerformRebuild(items);
    }
    // Callbacks collected before a part reaches the driver are not its own.
    HandleCallbacks();
    QList<RequestPart> parts;
    {
        std::lock_guard<SessionMutex> lock(m_stateMutex);
        if (m_withdrawAll)
            m_book->ExpireDue(Now(), true);
        parts = m_book->NextParts(Now());
    }
    for (const RequestPart &part : qAsConst(parts)) {
        if (part.kind == HostRequest::Write)
            PerformWrite(part);
        else
            PerformReadOnce(part);
    }
    TellSettled();
}

void PollSession::PerformRebuild(const QList<Item> &items, const QString &note)
{
    ElementChanges changes;
    QList<Item> table;
    QVector<int> staleAges;
    TableItems(items, &table, &staleAges);
    changes.generation = m_elements.SetItems(table, m_settings.multiStation, staleAges)->generation;
    changes.relaid = true;
    TellElements(changes);
    m_stationWatch.SetItems(items, m_settings.multiStation);
    m_outOfScan = m_stationWatch.OutOfScan();
    ElementChanges silent;
    m_elements.SetSilentStations(m_stationWatch.Silent(), Now(), &silent);
    TellElements(silent);
    HandReadList(items, note);
}

void PollSession::HandReadList(const QList<Item> &all, const QString &note)
{
    QList<Item> items;
    for (const Item &item : all) {
        if (!m_outOfScan.count(item.station))
            items << item;
    }
    QList<ReadItem> list = ToReadItems(items);
    const int blocks = m_api.ReCreatReadVarList(&list);
    HandleCallbacks();
    {
        std::lock_guard<SessionMutex> lock(m_stateMutex);
        m_stats.blockSize = m_comInfo.blockSize;
    }
    m_blocks = blocks;
    m_finishedInScan = 0;
    m_scanStartUs = Now();
    HostEvent e;
    e.kind = HostEventKind::ReadListRebuilt;
    e.us = Now();
    e.result = blocks;
    for (const Item &item : items)
        e.items << item.text;
    e.readItems = ToReadItems(items);
    e.blockSize = m_comInfo.blockSize;
    e.message = note;
    Emit(e);
}

void PollSession::TellSettled()
{
    // The poll thread and the screen thread (for requests whose time ran out) both tell; the
    // callbacks of one request never overlap another's.
    std::lock_guard<SessionMutex> tell(m_tellMutex);
    QList<HostRequest> settled;
    QList<RequestCallback> callbacks;
    ElementChanges changes;
    {
        std::lock_guard<SessionMutex> lock(m_stateMutex);
        settled = m_book->TakeSettled();
        for (const HostRequest &r : qAsConst(settled))
            callbacks << m_callbacksOf.take(r.id);
    }
    if (settled.isEmpty())
        return;
    for (const HostRequest &r : qAsConst(settled)) {
        if (r.kind == HostRequest::Write) {
            const bool unsent
                = r.status == RequestStatus::Refused || r.status == RequestStatus::Expired;
            m_elements.NoteWriteSettled(r.target, r.Served(), unsent, Now(), &changes);
        }
    }
    TellElements(changes);
    for (int i = 0; i < settled.size(); ++i) {
        const HostRequest &r = settled.at(i);
        if (callbacks.at(i))
            callbacks.at(i)(r);
        for (PollObserver *o : qAsConst(m_observers))
            o->OnRequestSettled(r);
    }
}

void PollSession::TellElements(const ElementChanges &changes)
{
    if (changes.indices.empty() && !changes.relaid && !changes.plcChanged)
        return;
    std::lock_guard<SessionMutex> lock(m_notifyMutex);
    for (PollObserver *o : qAsConst(m_observers))
        o->OnElementsChanged(changes);
}

QString PollSession::RequestText(int id) const
{
    // Caller holds m_stateMutex.
    const HostRequest *r = m_book->Find(id);
    return r ? r->item : QString();
}

void PollSession::PerformWrite(const RequestPart &part)
{
    const Item &item = part.item;
    const QByteArray bytes = HostBytes(item, part.ElementValues(), m_settings.multiStation);
    HandleCallbacks();
    const int result = m_api.SetRegisterData(QLatin1String(item.type->name), item.start,
                                             item.station, bytes, item.HostCount());
    HostEvent e;
    {
        std::lock_guard<SessionMutex> lock(m_stateMutex);
        m_book->NoteHandedOver(part, result);
        e.item = RequestText(part.id);
        if (const HostRequest *r = m_book->Find(part.id))
            e.valueText = r->valueText;
    }
    e.kind = HostEventKind::WriteQueued;
    e.us = Now();
    e.requestId = part.id;
    e.ownerId = 0;
    e.itemId = -1;
    e.result = result;
    e.regType = QLatin1String(item.type->name);
    e.address = item.start;
    e.station = item.station;
    e.count = item.HostCount();
    e.data = bytes;
    Emit(e);
}

void PollSession::PerformReadOnce(const RequestPart &part)
{
    VarInfo var = OnceReadVar(part.item, RequestBook::kOnceOwner, part.id);
    const VarInfo handed = var; // the driver narrows the record it is given
    HandleCallbacks();
    const int result = m_api.AddListOnceReadVar(&var);
    HostEvent e;
    {
        std::lock_guard<SessionMutex> lock(m_stateMutex);
        m_book->NoteHandedOver(part, result);
        e.item = RequestText(part.id);
    }
    e.kind = HostEventKind::ReadOnceQueued;
    e.us = Now();
    e.requestId = part.id;
    e.ownerId = RequestBook::kOnceOwner;
    e.itemId = part.id;
    e.result = result;
    e.var = handed;
    Emit(e);
}

void PollSession::HandleCallbacks()
{
    if (m_callbacks.isEmpty())
        return;
    const QVector<CallbackCall> calls = m_callbacks;
    m_callbacks.clear();
    for (const CallbackCall &c : calls) {
        QStringList items;
        int requestId = 0;
        if (c.ownerId == 0 && c.itemId == -1)
            m_writeOnLine = false; // the write in the driver is done with
        {
            std::lock_guard<SessionMutex> lock(m_stateMutex);
            m_book->SetNow(Now());
            for (int id : m_book->NoteCallback(c.ownerId, c.itemId, c.status)) {
                items << RequestText(id);
                requestId = id;
            }
        }
        HostEvent e;
        e.kind = HostEventKind::Callback;
        e.us = Now();
        e.requestId = requestId;
        e.tag = c.tag;
        e.ownerId = c.ownerId;
        e.itemId = c.itemId;
        e.status = c.status;
        e.item = items.join(QLatin1Char(' '));
        Emit(e);
        TellSettled();
    }
}

void PollSession::Exchange(ComFrame *frame)
{
    Transaction t;
    t.request = frame->frame;
    t.replyLength = frame->replyLength;
    t.var = frame->var; // DataCom destroys the record
    t.poll = m_framePoll;
    t.sentUs = Now();
    // Cut short by a stop, the exchange ends as at its deadline: the request went out, so it is
    // counted, handed to DataCom with what arrived, and told like any other.
    const LineExchange x = m_line->Exchange(t.request, t.replyLength, m_settings.timeoutMs);
    if (!x.sent && !x.lost)
        return; // stopped while the line went quiet, before the request went out
    t.sentUs += x.readyUs;
    t.staleDiscarded = x.staleDiscarded;
    t.lateAnswers = x.lateAnswers;
    t.strayAnswers = x.strayAnswers;
    if (x.lost) {
        // The request stays the driver's current one; it goes out again once the line is back.
        m_inFlight = frame;
        {
            std::lock_guard<SessionMutex> lock(m_stateMutex);
            m_stats.staleDiscarded += t.staleDiscarded;
            m_stats.lateAnswers += t.lateAnswers;
            m_stats.CountStrays(t.strayAnswers);
        }
        LoseLine(m_line->ErrorString());
        return;
    }
    m_inFlight = nullptr;
    t.answerUs = x.answerUs;
    t.echo = x.echo;
    t.answer = x.answer;
    t.timedOut = x.timedOut;
    t.echoMismatch = x.echoMismatch;
    QByteArray answer = t.answer;
    t.result = m_api.DataCom(&answer);
    if (t.result != 1 && !t.answer.isEmpty()) {
        m_line->AnswerRefused();
        NoteForeignAnswer(&t);
    }
    t.lastOfVariable
        = IsGiveUp(t.result) || (t.result == 1 && m_comInfo.framesDone >= m_comInfo.frameCount);
    if (t.var.operation != 0 && t.var.ownerId == 0 && t.var.itemId == -1)
        m_writeOnLine = true;
    Account(t);
    if (!m_stop
        && m_stationWatch.NoteExchange(
            m_settings.multiStation ? t.var.station : m_settings.station, t.result,
            !t.answer.isEmpty() || t.lateAnswers > 0 || t.staleDiscarded > 0, Now(),
            QDateTime::currentMSecsSinceEpoch()))
        m_stationsChanged = true;
    for (PollObserver *o : qAsConst(m_observers))
        o->OnTransaction(t);
    if (!m_stop)
        UpdateElements(t);
    HandleCallbacks();
    const bool cyclic = t.var.operation == 0 && t.var.ownerId == 0 && t.var.itemId == -1;
    if (t.lastOfVariable && cyclic && ++m_finishedInScan >= m_blocks)
        EndScan();
    if (m_stationsChanged)
        ApplyStations();
    LowerBlockSizeIfRefused(t);
    if (t.replyLength == 0 && !m_stop) {
        // No station answers a broadcast: give the PLCs time to carry it out before the next
        // request, as a Modbus master's turnaround delay does.
        WaitPoll(kTurnaroundMs, false);
    }
}

void PollSession::NoteForeignAnswer(Transaction *t) const
{
    // Of the expected length and sound, yet not this request's: another station's, or an answer
    // to another request (out of turn, as a stray is). An echo of the request is the adapter's.
    if (t->answer.size() != t->replyLength || t->strayAnswers > 0
        || t->request.startsWith(t->answer) || t->answer.startsWith(t->request))
        return;
    const int dataBytes = (t->replyLength - kReadReplyOverhead) / 2;
    switch (FitOfAnswer(t->request, t->answer, t->var.operation == 0, dataBytes)) {
    case AnswerFit::OtherRequest:
        t->strayAnswers = 1;
        break;
    case AnswerFit::OtherStation:
        t->otherStation = true;
        break;
    default:
        break;
    }
}

void PollSession::LowerBlockSizeIfRefused(const Transaction &t)
{
    QString note;
    const int size = m_blockLimits->AfterExchange(*m_line, t, m_items, m_comInfo.blockSize, &note);
    if (size <= 0 || m_stop)
        return;
    m_comInfo.blockSize = size;
    {
        std::lock_guard<SessionMutex> lock(m_stateMutex);
        ++m_stats.blockSizeLowered;
    }
    PerformRebuild(m_items, note);
}

void PollSession::Account(const Transaction &t)
{
    std::lock_guard<SessionMutex> lock(m_stateMutex);
    LineStats &s = m_stats;
    ++s.requests;
    s.charsSent += t.request.size();
    s.charsReceived += t.answer.size() + (t.echoMismatch ? 0 : t.echo.size()) + t.staleDiscarded;
    s.staleDiscarded += t.staleDiscarded;
    s.lateAnswers += t.lateAnswers;
    s.CountStrays(t.strayAnswers);
    if (t.otherStation)
        ++s.strayAnswers; // not ours, but not out of turn either
    if (t.timedOut)
        ++s.timeouts;
    if (t.echoMismatch)
        ++s.echoMismatches;
    if (t.result == 1)
        ++s.accepted;
    else if (t.result == 0)
        ++s.retries;
    else if (IsGiveUp(t.result)) {
        ++s.giveUps;
        ++s.giveUpsByCode[t.result];
        m_failed = true;
        ++m_giveUpsInScan;
    }
    m_book->NoteTransaction(t.var, t.result);
    if (!t.timedOut && !t.answer.isEmpty()) {
        const double ms = static_cast<double>(t.answerUs) / 1000.0;
        s.rttMinMs = s.answered ? std::min(s.rttMinMs, ms) : ms;
        s.rttMaxMs = std::max(s.rttMaxMs, ms);
        s.rttSumMs += ms;
        ++s.answered;
    }
    // An exchange cut short by the stop is counted, but says nothing about the items.
    if (!m_stop)
        UpdateItemStates(t);
}

void PollSession::UpdateItemStates(const Transaction &t)
{
    // Caller holds m_stateMutex.
    if (t.var.operation != 0)
        return;
    const RegisterType *type = FindRegisterType(t.var.regType);
    if (!type)
        return;
    qint64 first = 0;
    qint64 n = 0;
    VarRange(t.var, *type, &first, &n);
    const Micros now = Now();
    for (int i = 0; i < m_items.size(); ++i) {
        const Item &item = m_items.at(i);
        if (item.type != type || item.start >= first + n || item.start + item.count <= first)
            continue;
        if (m_settings.multiStation && item.station != t.var.station)
            continue;
        ItemState &state = m_itemStates[i];
        state.code = t.result;
        if (t.result == 1) {
            state.status = ItemStatus::Ok;
            state.MarkRead(item.count, int(std::max<qint64>(first, item.start) - item.start),
                           int(std::min<qint64>(first + n, item.start + item.count) - item.start),
                           now);
        } else if (IsGiveUp(t.result)) {
            state.status = ItemStatus::GivenUp;
        } else {
            state.status = ItemStatus::Stale;
        }
    }
}

void PollSession::EndScan()
{
    const Micros now = Now();
    LineStats stats;
    qint64 scan = 0;
    {
        std::lock_guard<SessionMutex> lock(m_stateMutex);
        ++m_stats.scans;
        m_stats.lastScanMs = static_cast<double>(now - m_scanStartUs) / 1000.0;
        m_stats.elapsedUs = now;
        stats = m_stats;
        scan = m_stats.scans;
        m_scanEnds.emplace_back(scan, stats);
    }
    m_screenWake.NotifyAll();
    m_finishedInScan = 0;
    m_elements.NoteScan(now - m_scanStartUs, m_giveUpsInScan > 0);
    m_giveUpsInScan = 0;
    if (m_stationWatch.NoteScanEnd(now) || m_stationsChanged)
        ApplyStations();
    for (PollObserver *o : qAsConst(m_observers))
        o->OnScanEnd(scan, stats);
    if (m_settings.maxScans > 0 && scan >= m_settings.maxScans && RequestsSettled()) {
        m_pollingDone = true;
        return;
    }
    // The pause ends early for a write or one-shot read, which then goes out at once.
    if (m_settings.scanDelayMs > 0)
        WaitPoll(m_settings.scanDelayMs, true);
    m_scanStartUs = Now();
}

void PollSession::LoseLine(const QString &message)
{
    {
        std::lock_guard<SessionMutex> lock(m_stateMutex);
        if (m_lineLost)
            return;
        m_lineLost = true;
        ++m_stats.linesLost;
        for (ItemState &state : m_itemStates) {
            if (state.status == ItemStatus::Ok)
                state.status = ItemStatus::Stale;
        }
    }
    ElementChanges changes;
    m_elements.NoteLineLost(Now(), &changes);
    TellElements(changes);
    HostEvent e;
    e.kind = HostEventKind::LineLost;
    e.us = Now();
    e.message = message;
    Emit(e);
}

void PollSession::Reconnect()
{
    LoseLine(m_line->ErrorString());
    while (!m_stop) {
        // Requests whose time runs out meanwhile are told so at once, not when the line is
        // back: they were never sent.
        for (int waited = 0; waited < kReconnectMs && !m_stop; waited += kIdleWaitMs) {
            WaitPoll(kIdleWaitMs, false);
            m_turns.fetch_add(1, std::memory_order_relaxed);
            ExpireDue();
        }
        if (m_stop)
            return;
        if (m_line->Reopen()) {
            {
                std::lock_guard<SessionMutex> lock(m_stateMutex);
                m_lineLost = false;
            }
            ElementChanges changes;
            m_elements.NoteLineBack(Now(), &changes);
            TellElements(changes);
            HostEvent e;
            e.kind = HostEventKind::LineBack;
            e.us = Now();
            e.message = m_settings.line.port;
            Emit(e);
            return;
        }
    }
}

void PollSession::ScreenThread()
{
    for (;;) {
        std::deque<std::pair<qint64, LineStats>> ends;
        bool stopping = false;
        {
            std::unique_lock<SessionMutex> lock(m_stateMutex);
            m_screenWake.WaitFor(lock, m_settings.refreshMs,
                                 [this] { return !m_scanEnds.empty() || m_screenStop.load(); });
            ends.swap(m_scanEnds);
            stopping = m_screenStop.load();
        }
        ElementChanges aged;
        m_elements.Sweep(Now(), &aged);
        TellElements(aged);
        // A request whose deadline passed before it reached the driver is told so now, not
        // when the poll thread is done with an exchange that may last a timeout.
        ExpireDue();
        for (const auto &end : ends) {
            Snapshot s = TakeSnapshot(true);
            s.scan = end.first;
            s.stats = end.second;
            if (m_snapshotHandler)
                m_snapshotHandler(s);
        }
        if (stopping)
            return;
        if (ends.empty() && m_snapshotHandler)
            m_snapshotHandler(TakeSnapshot(false));
    }
}

void PollSession::UpdateElements(const Transaction &t)
{
    if (t.var.operation != 0)
        return;
    const RegisterType *type = FindRegisterType(t.var.regType);
    if (!type)
        return;
    qint64 first = 0;
    qint64 n = 0;
    VarRange(t.var, *type, &first, &n);
    const int station = m_settings.multiStation ? t.var.station : m_settings.station;
    ElementChanges changes;
    if (t.result == 1) {
        // Straight after DataCom accepted the answer the mirror holds exactly what the PLC
        // sent: writes are made on this thread, none can have touched it since.
        Item range;
        range.type = type;
        range.station = station;
        range.start = static_cast<int>(first);
        range.count = static_cast<int>(n);
        const QVector<std::uint32_t> values = ReadValues(range);
        m_elements.NoteRead(*type, station, first, n, values, t.sentUs, Now(),
                            QDateTime::currentMSecsSinceEpoch(), &changes);
        std::lock_guard<SessionMutex> lock(m_stateMutex);
        m_book->NoteReadValues(t.var, first, values);
    } else {
        m_elements.NoteAttempt(*type, station, first, n, t.result, Now(), &changes);
    }
    TellElements(changes);
}

bool PollSession::StaleInFlight(ComFrame *frame)
{
    const VarInfo &var = frame->var;
    if (var.operation == 0 || var.ownerId != 0 || var.itemId != -1)
        return false;
    std::lock_guard<SessionMutex> lock(m_stateMutex);
    Micros deadlineUs = 0;
    m_book->WriteInDriver(&deadlineUs);
    return m_withdrawAll || (deadlineUs > 0 && Now() >= deadlineUs);
}

bool PollSession::WithdrawIfExpired(ComFrame *frame)
{
    const VarInfo var = frame->var;
    const bool hostWrite = var.operation != 0 && var.ownerId == 0 && var.itemId == -1;
    const bool oneShot = var.operation == 0 && var.ownerId == RequestBook::kOnceOwner;
    int id = 0;
    {
        std::lock_guard<SessionMutex> lock(m_stateMutex);
        if (hostWrite && !m_writeOnLine) {
            Micros deadlineUs = 0;
            id = m_book->WriteInDriver(&deadlineUs);
            if (!m_withdrawAll && (deadlineUs == 0 || Now() < deadlineUs))
                id = 0;
        } else if (oneShot && m_withdrawAll) {
            id = var.itemId;
        }
    }
    if (!id)
        return false;
    GiveUpUnsent(frame, id);
    return true;
}

void PollSession::GiveUpUnsent(ComFrame *frame, int withdrawnId)
{
    const VarInfo var = frame->var;
    if (withdrawnId) {
        std::lock_guard<SessionMutex> lock(m_stateMutex);
        m_book->MarkWithdrawn(withdrawnId);
    }
    // The driver gives a request up only through DataCom: it is handed no answer, as for a
    // request nobody answered, until its retries are spent, and nothing goes out meanwhile.
    for (int turn = 0; frame && turn <= m_settings.retries + 1; ++turn) {
        Transaction t;
        t.request = frame->frame;
        t.replyLength = frame->replyLength;
        t.var = frame->var;
        t.poll = m_framePoll;
        t.sentUs = Now();
        t.timedOut = true;
        t.withdrawn = true;
        QByteArray none;
        t.result = m_api.DataCom(&none);
        t.lastOfVariable = IsGiveUp(t.result) || t.result == 1;
        {
            std::lock_guard<SessionMutex> lock(m_stateMutex);
            ++m_stats.withdrawn;
            m_book->NoteTransaction(t.var, t.result);
        }
        for (PollObserver *o : qAsConst(m_observers))
            o->OnTransaction(t);
        HandleCallbacks();
        if (t.lastOfVariable)
            break;
        m_framePoll = m_polls++;
        frame = m_api.ComCommunication();
        HandleCallbacks();
        if (frame
            && (frame->var.operation != var.operation || frame->var.ownerId != var.ownerId
                || frame->var.itemId != var.itemId)) {
            // Another request came first (the driver's order): it goes out as usual.
            m_inFlight = frame;
            break;
        }
    }
    TellSettled();
}

void PollSession::ExpireDue()
{
    {
        std::lock_guard<SessionMutex> lock(m_stateMutex);
        m_book->ExpireDue(Now(), m_withdrawAll);
    }
    TellSettled();
}

void PollSession::ApplyStations()
{
    m_stationsChanged = false;
    const std::set<int> silent = m_stationWatch.Silent();
    ElementChanges changes;
    m_elements.SetSilentStations(silent, Now(), &changes);
    TellElements(changes);
    if (!silent.empty()) {
        // What was asked of a station before it was marked, and has not reached the driver
        // yet, is refused now as what is asked from now on is.
        std::lock_guard<SessionMutex> lock(m_stateMutex);
        for (const HostRequest &r : m_book->Requests()) {
            if (r.Pending() && !r.inDriver && silent.count(r.target.station))
                m_book->Refuse(r.id, StationWatch::RefusalText(r.target.station), Now());
        }
    }
    TellSettled();
    for (const StationStatus &status : m_stationWatch.TakeChanged()) {
        for (PollObserver *o : qAsConst(m_observers))
            o->OnStationChanged(status);
    }
    const std::set<int> out = m_stationWatch.OutOfScan();
    if (out == m_outOfScan)
        return;
    m_outOfScan = out;
    QList<Item> items;
    {
        std::lock_guard<SessionMutex> lock(m_stateMutex);
        items = m_items;
    }
    HandReadList(items);
}

void PollSession::ProbeStation(int station)
{
    const Item item = m_stationWatch.ProbeItem(station);
    const StationProbe probe = item.type ? BuildStationProbe(item) : StationProbe();
    ProbeAnswer answer = ProbeAnswer::None;
    const Micros startUs = Now();
    if (!probe.frame.frame.isEmpty()) {
        // One request, one timeout, no retries: the driver's retry limit is the line's.
        const LineExchange x
            = m_line->Probe(probe.frame.frame, probe.frame.replyLength, m_settings.timeoutMs);
        if (x.lost || (!x.sent && !x.lost))
            return; // the line is reopened, or a stop: the probe is due again after that
        answer = ProbeAnswerOf(probe, x.answer);
        if (answer == ProbeAnswer::None && !x.answer.isEmpty())
            m_line->AnswerRefused();
        std::lock_guard<SessionMutex> lock(m_stateMutex);
        ++m_stats.probes;
        m_stats.charsSent += probe.frame.frame.size();
        m_stats.charsReceived += x.answer.size() + x.echo.size() + x.staleDiscarded;
        m_stats.staleDiscarded += x.staleDiscarded;
        m_stats.lateAnswers += x.lateAnswers;
        if (x.timedOut)
            ++m_stats.timeouts;
    }
    m_stationWatch.NoteProbe(station, answer, Now() - startUs, Now(),
                             QDateTime::currentMSecsSinceEpoch());
    ApplyStations();
}
