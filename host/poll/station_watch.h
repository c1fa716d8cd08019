#ifndef DVP_HOST_POLL_STATION_WATCH_H
#define DVP_HOST_POLL_STATION_WATCH_H

// The stations of a multi-drop line, each watched on its own, so that one PLC that stops
// answering (or answers only wrongly) does not stall the others.
//
// The rule, per station, from the exchanges the poll thread makes:
// - silent:  two of its requests in a row given up with no answer (41+n), or every one of its
//            requests that finished in a scan given up with no answer; a request counts only
//            when nothing at all arrived while it was tried (the line discards answers it
//            cannot trust after another station's timeout: that station may still answer);
// - wrong:   four of its requests in a row given up on wrong answers (bad LRC, not this request's
//            answer, wrong length or an exception: 11+n, 71+n): answers that come quickly, so
//            a misconfigured PLC is given a little longer than a silent one;
// either way the station is marked `no answer` (with the reason). Any accepted answer of the
// station makes it `ok` again.
//
// A marked station leaves the cyclic scan (its elements stay in the element table, stale), its
// writes and one-shot reads are refused at once, and it is probed with one request and no
// retries: after probeMs, then twice as long each time up to probeMaxMs. Its first good probe
// answer brings it back into the scan. The watch is active only on a multi-station line with
// two or more stations; and while every station is marked none leaves the scan (nothing would
// be left to protect), so a line of one PLC, or of PLCs all silent, is polled as without it.
//
// Thread-safe: one mutex, held briefly; the poll thread notes, any thread reads.

#include "deltadvp/records.h"
#include "host/items/items.h"
#include "host/poll/element_table.h"

#include "host/poll/session_sync.h"
#include <QByteArray>
#include <QList>
#include <QString>
#include <map>
#include <set>
#include <vector>

enum class StationState {
    Waiting, // nothing finished yet
    Ok,
    NoAnswer
};
// "waiting", "ok", "no answer"
const char *StationStateName(StationState state);

struct StationStatus
{
    int station = 0;
    StationState state = StationState::Waiting;
    Micros sinceUs = 0; // the state since then
    QString reason; // no answer: "no answer (41)", "wrong answers: wrong length (71)"
    bool inScan = true; // its items are on the cyclic read list
    qint64 requests = 0; // sent to it, repeats and probes included
    qint64 answers = 0; // accepted answers and good probe answers
    qint64 giveUps = 0; // its requests given up
    qint64 probes = 0;
    Micros probeUs = 0; // the line's time in its probes, from the start of each to its end
    qint64 marks = 0; // times it was marked `no answer`
    Micros lastAnswerUs = -1; // -1: never
    qint64 lastAnswerMsUtc = 0;
    Micros nextProbeUs = -1; // marked and out of the scan: the next probe is due then
};

struct StationProbeSettings
{
    int probeMs = 1000; // the first probe after a station is marked
    int probeMaxMs = 30000; // the longest wait between two probes
};

// The probe of a station: a read of one unit at the first element of its first item, built
// by the protocol's request builders.
struct StationProbe
{
    int station = 0;
    ComFrame frame;
};
StationProbe BuildStationProbe(const Item &item);
// What came back to the probe: its station's read answer of the expected length, or its
// station's exception (a PLC that is there, though it refuses that read), each with a good LRC;
// anything else is none.
enum class ProbeAnswer { None, Read, Exception };
ProbeAnswer ProbeAnswerOf(const StationProbe &probe, const QByteArray &answer);

class StationWatch
{
public:
    explicit StationWatch(const StationProbeSettings &settings = StationProbeSettings());

    // The items polled from now on (the line is watched when `multiStation` and two or more
    // stations other than 0 have items). Stations no longer polled are forgotten.
    void SetItems(const QList<Item> &items, bool multiStation);
    bool Active() const;

    // On the poll thread; each returns true when a station's state changed (TakeChanged).
    // An exchange with `station` ended with DataCom's `result` (0, 1, 11+n, 41+n, 71+n);
    // `heard`: characters arrived during it (an answer, or input the line discarded).
    bool NoteExchange(int station, int result, bool heard, Micros now, qint64 nowMsUtc);
    // A scan ended.
    bool NoteScanEnd(Micros now);
    // The station whose probe is due (the earliest), 0 when none.
    int ProbeDue(Micros now) const;
    // The probe's item of a station (its first item).
    Item ProbeItem(int station) const;
    // The probe went out and took `tookUs`. A read answer brings the station back; so does an
    // exception from a station marked for its silence (it is there again), but not from one
    // marked for its wrong answers (that is what it does).
    bool NoteProbe(int station, ProbeAnswer answer, Micros tookUs, Micros now, qint64 nowMsUtc);
    // The stations told since the last call, in their new state.
    std::vector<StationStatus> TakeChanged();

    // From any thread.
    bool IsSilent(int station) const; // marked, on an active watch
    std::set<int> Silent() const;
    std::set<int> OutOfScan() const; // marked stations left out of the cyclic scan
    std::vector<StationStatus> Statuses() const; // by station number

    // "station 3 does not answer"
    static QString RefusalText(int station);

private:
    struct Watched
    {
        StationStatus status;
        Item probeItem;
        int noAnswerRun = 0; // its requests given up with no answer, in a row
        int wrongRun = 0; // its requests given up on wrong answers, in a row
        int lastCode = 0; // of its last request given up
        bool heard = false; // characters arrived while its current request was tried
        bool markedWrong = false; // marked for its wrong answers, not for its silence
        bool acceptedInScan = false;
        bool noAnswerInScan = false;
        int probeWaitMs = 0;
    };
    void Mark(Watched &w, const QString &reason, bool wrong, Micros now); // m_mutex held
    void MarkOk(Watched &w, Micros now); // m_mutex held
    std::set<int> SilentLocked() const;
    std::set<int> OutOfScanLocked() const;
    void UpdateInScan(Micros now); // m_mutex held

    mutable SessionMutex m_mutex;
    StationProbeSettings m_settings;
    std::map<int, Watched> m_stations;
    bool m_active = false;
    std::vector<int> m_changed;
};

#endif // DVP_HOST_POLL_STATION_WATCH_H
