#ifndef DVP_HOST_POLL_POLL_SESSION_H
#define DVP_HOST_POLL_POLL_SESSION_H

// host/poll/ holds the poll session, its threads, options and output.

// A poll session: what an HMI runtime does with the driver, on one line.
//
// It fills the ComInfo record, registers the callback, hands the items to ReCreatReadVarList,
// and runs two threads:
// - the poll thread: ComCommunication, send, receive, DataCom, strictly alternating. Writes
//   (SetRegisterData, write mode 2), one-shot reads (AddListOnceReadVar) and read-list rebuilds
//   (ReCreatReadVarList) asked for from any thread are queued and performed on this thread
//   between two exchanges, so their effect and their trace come in a definite order. It never
//   busy-waits: it blocks on the line or on a condition with a deadline.
// - the screen thread: reads the items' values out of the driver's mirror with GetRegisterData,
//   as screens do, every refresh interval and after every scan, and hands each Snapshot to the
//   snapshot handler.
//
// A lost line (unplugged adapter, closed pty, dropped connection) is reported once, the values
// are kept and marked stale, the line is reopened about every second, and polling resumes where
// it stopped: the request in flight is sent again, queued writes stay queued.
//
// The driver has one driver object per process: one session at a time may run.

#include "deltadvp/records.h"
#include "host/items/items.h"
#include "host/line/line.h"
#include "host/poll/element_table.h"
#include "host/poll/station_watch.h"

#include "host/poll/session_sync.h"
#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVector>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

class BlockLimits;
class DriverApi;
class QThread;
class RequestBook;
struct RequestPart;

struct PollSettings
{
    LineSettings line;
    int station = 1; // stationNo for single-station mode
    int blockSize = 16;
    bool autoBlockSize = false; // probe the PLC's read limits first (host/poll/block_limits.h)
    int retries = 2; // retryLimit
    int timeoutMs = 1000; // answer timeout
    bool multiStation = false;
    int scanDelayMs = 0; // pause between two scans
    int refreshMs = 200; // screen thread's refresh interval
    // An element not read for this long is stale; 0: the larger of three scan periods and
    // three times (retries + 1) x timeout (see ElementTable).
    int staleAgeMs = 0;
    // A write not on the line this long after it was asked for is withdrawn, never sent, and
    // reported expired; 0: none (dvp poll's own --write waits as long as it takes).
    int writeDeadlineMs = 0;
    // A station of a multi-station line that stops answering is probed at this backoff
    // (see StationWatch).
    StationProbeSettings stationProbe;
    // Polling ends (the threads idle until Stop) after this many scans once every write and
    // one-shot read has its answer; 0 polls until Stop.
    qint64 maxScans = 0;
    int callbackTag = 0x44565000; // "DVP\0": first argument of every callback

    // "/dev/ttyUSB0 9600-7E1 station 1, block 16, timeout 1.00 s, retries 2"
    QString Describe() const;
};

// One request and its answer, as the poll thread saw them.
struct Transaction
{
    Micros sentUs = 0; // when the request started to go out
    QByteArray request; // exactly as sent
    QByteArray echo; // local echo read back, if any
    QByteArray answer; // exactly as received and handed to DataCom
    Micros answerUs = 0; // from sending to the end of the answer (or the deadline)
    int replyLength = 0; // what the driver expected
    int result = 0; // DataCom's result code
    int staleDiscarded = 0; // characters discarded before this request's answer
    int lateAnswers = 0; // answers among them: late ones, or sent again
    // Answers out of turn: none was due (LineExchange::strayAnswers), or a sound answer of the
    // expected length to another request (another function, byte count or echo).
    int strayAnswers = 0;
    bool otherStation = false; // a sound answer of the expected length from another station
    bool timedOut = false;
    bool echoMismatch = false;
    bool lastOfVariable = false; // the variable was finished by this answer (served or given up)
    // Never sent: the request's time ran out before it went out, and the driver was made to
    // give it up with no answer (the request holds the frame it would have sent).
    bool withdrawn = false;
    VarInfo var; // the variable the request covers, as the driver narrowed it
    qint64 poll = 0; // the ComCommunication call (0, 1, ...) that gave the request
};

// DataCom's result code in words: "accepted", "refused, repeated", "given up: no answer (41)".
QString ResultText(int code);
// What a give-up code says: "no answer (41)", "wrong length (71)".
QString GiveUpReason(int code);
// 11+n, 41+n, 71+n: a variable was given up.
inline bool IsGiveUp(int code)
{
    return code >= 11;
}

// The elements [first, first + n) of a read variable as the driver narrowed it; bit types
// count groups of 8 on the read lists.
void VarRange(const VarInfo &var, const RegisterType &type, qint64 *first, qint64 *n);

enum class HostEventKind {
    WriteQueued, // SetRegisterData was called: item, valueText, result
    ReadOnceQueued, // AddListOnceReadVar was called: item, ownerId, itemId, result
    Callback, // the driver's callback: tag, ownerId, itemId, status
    ReadListRebuilt, // ReCreatReadVarList: items, result (blocks)
    LineLost, // message
    LineBack // message
};

struct HostEvent
{
    HostEventKind kind = HostEventKind::LineLost;
    Micros us = 0;
    int requestId = 0; // the session's id of the write or one-shot read (0 otherwise)
    int tag = 0;
    int ownerId = 0;
    int itemId = 0;
    int status = 0; // callback: 1 served, 2 given up
    int result = 0; // the export's return value
    QString item; // the item as written
    QString valueText; // a write's value as written
    QStringList items; // a rebuild's items as written
    QString message;
    // The export's arguments, so a recording can make the same call: SetRegisterData's for
    // WriteQueued, AddListOnceReadVar's record as handed over for ReadOnceQueued, the ReadItem
    // list for ReadListRebuilt.
    QString regType;
    int address = 0;
    int station = 0;
    int count = 0;
    QByteArray data;
    VarInfo var;
    QList<ReadItem> readItems;
    int blockSize = 0; // ReadListRebuilt: the ComInfo.blockSize it was built with
    qint64 polls = 0; // ComCommunication calls made before the event
};

// Line statistics since the start of the session.
struct LineStats
{
    qint64 scans = 0;
    qint64 requests = 0; // requests sent, repeats included
    qint64 accepted = 0; // answers DataCom accepted
    qint64 retries = 0; // answers refused and repeated (result 0)
    qint64 giveUps = 0;
    QMap<int, qint64> giveUpsByCode;
    qint64 timeouts = 0; // exchanges that ended at the deadline
    qint64 echoMismatches = 0;
    qint64 staleDiscarded = 0; // characters
    qint64 lateAnswers = 0; // answers that came after their request's time, discarded
    // Answers that were not the outstanding request's: out of turn (while none was due, or
    // answering another request) or from another station. One out of turn of the same shape as
    // the request then outstanding cannot be told from its answer, so once any came the values
    // read on this line cannot be trusted: `untrusted` (the exit code, the front ends' status).
    qint64 strayAnswers = 0;
    bool untrusted = false;
    qint64 charsSent = 0;
    qint64 charsReceived = 0; // answers and echoes and stale input
    qint64 linesLost = 0;
    qint64 withdrawn = 0; // frames of expired requests given up without being sent
    qint64 probes = 0; // one-request probes of stations that do not answer (not in requests)
    qint64 answered = 0; // exchanges with a complete answer, the round-trip sample
    double rttMinMs = 0;
    double rttMaxMs = 0;
    double rttSumMs = 0;
    double lastScanMs = 0;
    Micros elapsedUs = 0;
    int blockSize = 0; // of the read list in use
    qint64 blockSizeLowered = 0; // rebuilds after the PLC refused a read as too large

    void CountStrays(qint64 n)
    {
        strayAnswers += n;
        untrusted = untrusted || n > 0;
    }
    double RttAvgMs() const { return answered ? rttSumMs / answered : 0; }
    double LossPercent() const; // requests without an accepted answer
    double Tps() const; // transactions per second
};

enum class ItemStatus {
    Pending, // not read yet
    Ok, // last read accepted
    Stale, // the last attempt failed and is being repeated, or the line is lost
    GivenUp // the last read was given up (code)
};
QString ItemStatusText(ItemStatus status);

struct ItemState
{
    ItemStatus status = ItemStatus::Pending;
    int code = 0; // DataCom's result of the last attempt
    // When the item was last read completely: the oldest of its elements' reads, -1 while
    // any element was never read. An item split over several requests is only as fresh as
    // its part read longest ago.
    Micros lastOkUs = -1;
    // When each element was last read, -1 never (sized at the first accepted answer). A plain
    // vector: a state is copied into snapshots for the screen thread, and Qt's implicitly
    // shared containers would share it across threads through reference counts that
    // ThreadSanitizer does not see in an uninstrumented Qt.
    std::vector<Micros> readUs;

    Micros ElementReadUs(int i) const
    {
        return i >= 0 && static_cast<std::size_t>(i) < readUs.size()
            ? readUs[static_cast<std::size_t>(i)]
            : -1;
    }
    bool ElementRead(int i) const { return ElementReadUs(i) >= 0; }
    // Elements [from, to) of an item of `count` elements read at `now`.
    void MarkRead(int count, int from, int to, Micros now);
};

struct ItemSnapshot
{
    Item item;
    QVector<std::uint32_t> values; // one per element; 32CV as 32-bit values
    ItemState state;
};

struct Snapshot
{
    qint64 scan = 0; // scans completed
    bool scanEnd = false; // taken for the end of scan `scan` (else a refresh)
    Micros us = 0;
    QDateTime wallTime;
    LineStats stats;
    QVector<ItemSnapshot> items;
    bool lineLost = false;
};

// The items of the snapshot with an element no read was ever accepted for, as written.
QStringList NeverReadItems(const Snapshot &snapshot);

// What became of a write or one-shot read; the numbers are those recordings and JSON carry.
enum class RequestStatus {
    Pending = 0,
    Served = 1,
    GivenUp = 2, // it reached the line, and the PLC did not confirm it
    Refused = 3, // nothing of it reached the line
    Expired = 4 // its deadline passed before it reached the line: withdrawn, never sent
};
// "pending", "served", "given up", "refused", "expired"
const char *RequestStatusName(RequestStatus status);

// A write or one-shot read the session was asked for, and what became of it.
struct HostRequest
{
    enum Kind { Write, ReadOnce } kind = Write;
    int id = 0;
    QString item;
    Item target; // the item itself
    QString valueText;
    int result = 0; // what SetRegisterData or AddListOnceReadVar last returned for it
    RequestStatus status = RequestStatus::Pending;
    // Given up: the give-up code (11+n, 41+n, 71+n). Refused: the export's in-band return (1024:
    // its list is full), or 0 when the session refused it itself.
    int code = 0;
    QString reason; // a refusal in words: "the write list is full (1024 entries)"
    bool broadcast = false; // a write to station 0: sent, but no PLC answers to confirm it
    bool inDriver = false; // handed to the driver: only from then on can a callback settle it
    // A served one-shot read: the values the PLC's answers carried, one per element, taken
    // straight after each answer was accepted (never what the mirror held later).
    QVector<std::uint32_t> values;
    QString origin; // who asked: "mqtt client-7", "gateway 127.0.0.1:50412", "page"
    Micros queuedUs = 0;
    Micros deadlineUs = 0; // 0: none
    Micros settledUs = 0;

    bool Pending() const { return status == RequestStatus::Pending; }
    bool Served() const { return status == RequestStatus::Served; }
    // Not served: given up, refused or expired.
    bool Failed() const { return status != RequestStatus::Pending && !Served(); }
};

// The one wording of a request's outcome, for every front end: "served", "given up: no answer
// (41)", "refused: <reason>", "expired, not sent", "broadcast, unconfirmed", "pending".
QString RequestOutcomeText(const HostRequest &request);

// Called once for every request, on the poll thread, when it settles (also when it is refused
// at once): copy what is needed and return quickly.
using RequestCallback = std::function<void(const HostRequest &)>;

struct RequestOptions
{
    RequestCallback settled;
    // A write's deadline: 0 takes the session's writeDeadlineMs, -1 none.
    int deadlineMs = 0;
    QString origin;
};

// Called on the poll thread. Keep it short; copy what is needed.
class PollObserver
{
public:
    virtual ~PollObserver() = default;
    virtual void OnTransaction(const Transaction &) { }
    virtual void OnHostEvent(const HostEvent &) { }
    virtual void OnScanEnd(qint64 /*scan*/, const LineStats &) { }
    // Exactly once per id that QueueWrite or QueueReadOnce returned, when the request settles
    // (on the poll thread; on the screen thread for one that expired before reaching the driver):
    // served (every element handed to the driver and every piece reported served), given up,
    // or refused (also when refused before anything was handed to the driver).
    virtual void OnRequestSettled(const HostRequest &) { }
    // The element table changed: which elements (their views are read from the table), and
    // the PLC's state when it changed. Called on the poll thread for answers, writes and the
    // line, and on the screen thread for elements that only aged; never two calls at once.
    virtual void OnElementsChanged(const ElementChanges &) { }
    // A station of the line changed its state (ok, no answer), on the poll thread.
    virtual void OnStationChanged(const StationStatus &) { }
};

class PollSession
{
public:
    using LineFactory = std::function<std::unique_ptr<Line>()>;
    using SnapshotHandler = std::function<void(const Snapshot &)>;

    PollSession(DriverApi &api, const PollSettings &settings);
    ~PollSession(); // stops and joins both threads
    PollSession(const PollSession &) = delete;
    PollSession &operator=(const PollSession &) = delete;

    // Before Start: observers (not owned; they must outlive the session), the snapshot handler
    // (called on the screen thread), the items to poll.
    void AddObserver(PollObserver *observer);
    void SetSnapshotHandler(SnapshotHandler handler);
    void SetItems(const QList<Item> &items);
    // Items kept in the element table without a place on the cyclic read list: a front end
    // reads them with one-shot reads on an interval of its own, and each is stale only after
    // its `staleAgesMs` (one per item). They apply from the next SetItems or Rebuild on, which
    // lays the table out over the cyclic items and them.
    void SetOwnReads(const QList<Item> &items, const QVector<int> &staleAgesMs);

    // Opens the line on the poll thread (through the factory, by default Line::Create of the
    // settings) and starts both threads. false with *error when the line does not open.
    bool Start(QString *error, LineFactory factory = LineFactory());
    // Asks both threads to stop and joins them; the line is closed. Safe to call twice.
    void Stop();
    bool IsRunning() const { return m_running; }

    // From any thread, at any time after Start: queued to the poll thread. Return the request's
    // id (1, 2, ...; never 0), which events, Requests() and OnRequestSettled carry; a request
    // the session refuses is settled as refused on the poll thread, as any other.
    // The request's callback, if any, comes once when it settles: on the poll thread, or on the
    // screen thread for a request whose deadline passed before it reached the driver (for a
    // request refused at once, possibly before these return). From StopTaking on, every request
    // is refused at once.
    int QueueWrite(const WriteRequest &write, RequestOptions options = RequestOptions());
    int QueueReadOnce(const Item &item, RequestOptions options = RequestOptions());
    void Rebuild(const QList<Item> &items);
    // A stop begins: no request is taken from now on. Then waits at most `graceMs` for the
    // requests already taken to settle; what has not reached the line by then is withdrawn
    // (expired, never sent), and what is on the line is waited for until the driver settles
    // it. Every request taken is told exactly once before this returns.
    void StopTaking(int graceMs);

    // The element table: the front ends' one view of the polled elements.
    const ElementTable &Elements() const { return m_elements; }
    // The stations of the line: their state and counters.
    const StationWatch &Stations() const { return m_stationWatch; }
    // The poll thread's turns so far (an exchange, a wait, a reopen attempt): it grows while
    // the poll thread works, whatever the PLC does.
    qint64 LoopTurns() const { return m_turns.load(std::memory_order_relaxed); }

    // From any thread.
    LineStats Stats() const;
    QVector<ItemState> ItemStates() const;
    // When each item was last read completely (-1: never), in the items' order: a plain copy,
    // for callers on many threads at a high rate (no reference count shared with the session).
    std::vector<Micros> ItemReadTimes() const;
    QList<HostRequest> Requests() const;
    // No write or one-shot read still waiting for its callback.
    bool RequestsSettled() const;
    // Reads the items' values now through GetRegisterData (what the screen thread does).
    Snapshot TakeSnapshot(bool scanEnd = false) const;
    // One item's values out of the mirror through GetRegisterData.
    QVector<std::uint32_t> ReadValues(const Item &item) const;
    qint64 Scans() const;
    bool AnythingFailed() const; // a give-up, a refused or given-up write or one-shot read
    Micros Now() const;
    // The wall-clock time at the local UTC offset of the session's start.
    QDateTime WallTime() const;
    const PollSettings &Settings() const { return m_settings; }
    // The settings record as handed to SetComInfo; read it before Start (the driver writes its
    // status fields from the poll thread).
    const ComInfo &HostRecord() const { return m_comInfo; }

    // The callback the driver calls, routed to the running session.
    static void DriverCallback(int tag, int ownerId, int itemId, int status);

private:
    void PollThread();
    void ScreenThread();
    bool PollOnce(); // one exchange or one wait; false when stopping
    void PerformQueued();
    void WakeForRequests();
    void TellSettled(); // tells the observers of the requests settled since the last call
    QString RequestText(int id) const;
    void PerformWrite(const RequestPart &part);
    void PerformReadOnce(const RequestPart &part);
    void PerformRebuild(const QList<Item> &items, const QString &note = QString());
    // The element table's items: the cyclic ones, then the own reads, with their stale ages.
    void TableItems(const QList<Item> &cyclic, QList<Item> *table, QVector<int> *staleAgesMs) const;
    // Hands the driver the read list: the items without those of stations out of the scan.
    void HandReadList(const QList<Item> &items, const QString &note = QString());
    // What the station watch decided: silent stations stale, told, in or out of the scan.
    void ApplyStations();
    // One request to a station out of the scan, straight on the line, no retries.
    void ProbeStation(int station);
    void HandleCallbacks();
    void Exchange(ComFrame *frame);
    // A refused answer that is sound but not the request's: counted in *t as a stray one.
    void NoteForeignAnswer(Transaction *t) const;
    void Account(const Transaction &t);
    void LowerBlockSizeIfRefused(const Transaction &t); // host/poll/block_limits.h
    void UpdateItemStates(const Transaction &t);
    void UpdateElements(const Transaction &t);
    void TellElements(const ElementChanges &changes);
    // A host-write frame whose request's deadline passed before it went out: the driver is
    // made to give it up without a character on the line.
    bool WithdrawIfExpired(ComFrame *frame);
    // A write sent before the line was lost whose deadline passed since.
    bool StaleInFlight(ComFrame *frame);
    // Hands DataCom no answer until the driver gives the request up; `withdrawnId` (0: none)
    // is told expired, not sent.
    void GiveUpUnsent(ComFrame *frame, int withdrawnId);
    void ExpireDue();
    void SettleRefused(int id, const QString &reason);
    void EndScan();
    void LoseLine(const QString &message);
    void Reconnect();
    void Emit(const HostEvent &event);
    void HandOver() const;
    // Blocks on the condition until `ms` passed or a stop, and with wakeOnRequests also until a
    // write, one-shot read or rebuild is queued.
    void WaitPoll(int ms, bool wakeOnRequests);

    DriverApi &m_api;
    PollSettings m_settings;
    ComInfo m_comInfo;
    QList<PollObserver *> m_observers;
    SnapshotHandler m_snapshotHandler;
    LineFactory m_factory;
    std::unique_ptr<Line> m_line; // poll thread only
    QThread *m_pollThread = nullptr;
    std::unique_ptr<SessionThread> m_screenThread; // needs no Qt: a thread whose join is seen
    LineStop m_stop; // raised by Stop; on Windows its event also ends the line's waits at once
    std::atomic_bool m_running { false };
    std::atomic_bool m_screenStop { false }; // set once the poll thread has ended
    bool m_pollingDone = false; // poll thread only: maxScans reached
    QElapsedTimer m_clock;
    int m_utcOffset = 0; // seconds east of UTC

    // Requests from other threads, and the callbacks the driver made (poll thread).
    mutable SessionMutex m_queueMutex;
    SessionCondition m_queueWake;
    bool m_requestsQueued = false; // a write or one-shot read was asked for
    bool m_rebuildPending = false;
    QList<Item> m_rebuildItems;
    QList<Item> m_ownItems; // under m_queueMutex: SetOwnReads
    QVector<int> m_ownStaleMs;

    struct CallbackCall
    {
        int tag, ownerId, itemId, status;
    };
    QVector<CallbackCall> m_callbacks; // poll thread only
    ComFrame *m_inFlight = nullptr; // a request not yet answered when the line was lost
    // ComCommunication calls so far, and the one that gave the request being exchanged (a
    // request sent again after a lost line keeps its call): a recording replays null polls too.
    qint64 m_polls = 0; // poll thread only
    qint64 m_framePoll = 0; // poll thread only

    // What the other threads read.
    mutable SessionMutex m_stateMutex;
    QList<Item> m_items;
    QVector<ItemState> m_itemStates;
    std::unique_ptr<RequestBook> m_book; // the writes and one-shot reads, and their outcomes
    QHash<int, RequestCallback> m_callbacksOf; // by request id, until settled
    bool m_taking = true; // requests are taken (until StopTaking)
    bool m_withdrawAll = false; // StopTaking's grace ran out: what is not on the line goes
    ElementTable m_elements; // has its own lock
    StationWatch m_stationWatch; // has its own lock
    std::set<int> m_outOfScan; // poll thread: the stations left off the driver's read list
    bool m_stationsChanged = false; // poll thread: the watch changed a state
    SessionMutex m_notifyMutex; // OnElementsChanged never runs twice at once
    SessionMutex m_tellMutex; // nor the telling of settled requests
    std::atomic<qint64> m_turns { 0 };
    bool m_writeOnLine = false; // poll thread: a frame of the write in the driver went out
    std::unique_ptr<BlockLimits> m_blockLimits; // poll thread only
    LineStats m_stats;
    bool m_lineLost = false;
    bool m_failed = false; // a cyclic read was given up
    int m_blocks = 0; // cyclic variables on the read list
    int m_finishedInScan = 0; // poll thread only
    int m_giveUpsInScan = 0; // poll thread only
    Micros m_scanStartUs = 0; // poll thread only
    SessionCondition m_screenWake;
    std::deque<std::pair<qint64, LineStats>> m_scanEnds; // for the screen thread

    // The driver's callback is a plain C function without a user pointer: it reaches the
    // session through this one pointer, set while the session runs.
    static std::atomic<PollSession *> s_active;
};

#endif // DVP_HOST_POLL_POLL_SESSION_H
