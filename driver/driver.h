#ifndef DVP_DRIVER_DRIVER_H
#define DVP_DRIVER_DRIVER_H

// driver/ holds the driver object, its scheduler and answer checking. With planning/, cache/
// and exports/ it makes the library; these four include one another, deltadvp/, protocol/ and
// address/, and nothing outside the library includes them.

// The driver object: all state of the driver, in one instance that the exports work on.
//
// Threads. The host's communication thread alternates ComCommunication and DataCom; screens
// and the host's list functions run on other threads. ListMutex guards the three variable lists
// and the scheduler state; CacheMutex (in the mirror) guards the register mirror. Where both
// are held, ListMutex comes first; nothing takes ListMutex while holding CacheMutex. FrameQueue,
// ScanCount and the ComInfo counters belong to the communication thread alone. The host
// callback runs with ListMutex held and must not call back into a function that takes it.
// SetComInfo and RegistCallBackFuncIntf may be called from any thread at any time: the record
// pointer and the callback are atomics, and every call reads each of them once. A record handed
// over stays in use by a call already running, so the host keeps its old records alive.

#include "cache/register_mirror.h"
#include "deltadvp/export.h"
#include "deltadvp/records.h"
#include "driver/driver_mutex.h"

#include <QList>
#include <QPair>
#include <QSet>
#include <atomic>

class Delta_DVP_Series
{
public:
    DVP_EXPORT Delta_DVP_Series();
    ~Delta_DVP_Series();
    Delta_DVP_Series(const Delta_DVP_Series &) = delete;
    Delta_DVP_Series &operator=(const Delta_DVP_Series &) = delete;

    // Settings handed over by the host.
    void SetComInfo(ComInfo *info);
    void FlashLocalRegister(int a, int b, int c);
    void RegistCallBackFuncIntf(HostCallback callback, int context);

    // The scheduler: the next request to send, or nullptr.
    ComFrame *ComCommunication();
    // Append a copy of the descriptor; return the list's size afterwards.
    int AddListWriteVar(const VarInfo *var);
    int AddListReadVar(const VarInfo *var);

    // The answer to the request last returned by ComCommunication: 0 repeat pending,
    // 1 accepted, 11 + n / 41 + n / 71 + n given up (bad answer / no answer / wrong length).
    int DataCom(const QByteArray *answer);

    // Read-list planning.
    int ReCreatReadVarList(const QList<ReadItem> *items);
    int AddListOnceReadVar(VarInfo *var);

    // Screens.
    int GetRegisterData(const QString &regType, int address, int station, QByteArray &bytes,
                        int count);
    int SetRegisterData(const QString &regType, int address, int station, const QByteArray &data,
                        int count);

    // --- State, all of it; public so that tests can set up and inspect any situation. ---
    int hostValues[3] = {}; // FlashLocalRegister's arguments; nothing reads them
    std::atomic<ComInfo *> comInfo { nullptr };
    QList<VarInfo> ReadVarList; // cyclic reads, polled as a ring
    QList<VarInfo> WriteVarList; // pending writes, at most kListLimit
    QList<VarInfo> OnceReadVarList; // pending one-shot reads, at most kListLimit
    QList<ComFrame> FrameQueue; // requests of the current variable, head first
    RegisterMirror mirror; // RegisterCache, StationCache and CacheMutex
    std::atomic<HostCallback> CallbackFn { nullptr };
    std::atomic<int> CallbackContext { 0 };
    DriverMutex ListMutex;
    int ComMode = 100; // list of the current variable: 0 cyclic, 1 write, 2 one-shot
    int WriteTurns = 0;
    int OnceTurns = 0;
    int ScanCount = 0;
    // Set when a variable was given up, cleared by every accepted answer. Written on the
    // communication thread, read by screens.
    std::atomic<bool> ComError { false };
    // Identifiers (ownerId, itemId) of entries given up since their requester was last told,
    // per list: the host hears "served" only if every piece of its request was.
    QSet<QPair<int, int>> WritesGivenUp;
    QSet<QPair<int, int>> OnceReadsGivenUp;

    static constexpr int kListLimit = 1024;
    static constexpr int kTurnLimit = 5; // turns in a row for writes, and for one-shot reads

private:
    // Takes the current variable off its list (or rotates a cyclic one) and tells the host.
    // Called with ListMutex held.
    void FinishVariable(const ComInfo &info, bool givenUp);
    // Tells the host about the head entry of `list` unless a later entry has its identifiers.
    void NotifyHost(const ComInfo &info, const QList<VarInfo> &list, QSet<QPair<int, int>> &givenUp,
                    bool headGivenUp);
    // The head of the list of ComMode yielded no request: take it off, reporting it given up.
    void DropUnbuildable(const ComInfo &info);
    // Counts a variable finished without a failed answer towards scanDone.
    void CountScan(ComInfo &info);
    // AddListWriteVar for a screen's piece. While no answer has been accepted since a give-up
    // the dispatch leaves the mirror alone, so the piece's value is stored here instead; that
    // decision is taken under ListMutex with the append, before any dispatch can see the piece.
    int QueueHostWrite(const VarInfo &var, bool multiStation);
};

#endif // DVP_DRIVER_DRIVER_H
