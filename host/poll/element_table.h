#ifndef DVP_HOST_POLL_ELEMENT_TABLE_H
#define DVP_HOST_POLL_ELEMENT_TABLE_H

// The one table of the polled elements (each bit, register or 32-bit counter of the poll list
// once), owned by the poll session, read by every front end: the value the PLC last sent for
// it, when that answer was accepted, the last attempt's result, the writes from any front end
// that touch it, and its quality by the one rule below. No front end keeps a freshness rule of
// its own.
//
// Values come from the PLC's answers, never from the driver's mirror at a later time: right
// after DataCom accepted a read, the session copies the read range out of the mirror into this
// table, so a write that the mirror takes before the PLC confirms it (or though the PLC never
// does) is never shown as the element's value.
//
// The quality rule, for every element whatever the reason:
// - bad:   never read;
// - stale: not read within the stale age, or its last read was given up, or the line was lost
//          since it was read (until it is read again), or its station does not answer;
// - good:  otherwise.
// And apart from quality: `WriteOpen` says that a write (from any front end) is in flight or
// settled since the element was last read, so the value read may no longer be the PLC's.
//
// The stale age is a time: the configured one, or by default the larger of three scan periods
// (a scan with nothing given up, plus the pause between scans) and three times what one
// request may take to give up ((retries + 1) x timeout).
//
// The PLC as a whole: `ok` once an answer was accepted within the stale age, `no answer` when
// none was for that long, `line lost` while the line is away.
//
// Thread-safe: one mutex, held briefly; nothing is called with it held.

#include "host/items/items.h"

#include "host/poll/session_sync.h"
#include <QHash>
#include <QString>
#include <QVector>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

// Microseconds on the session's monotonic clock, from the session's start.
using Micros = qint64;

enum class Quality {
    Good, // read within its stale age, nothing since says otherwise
    Stale, // the last value read, kept: too old, given up, line lost, or station silent
    Bad // never read
};
// "good", "stale", "bad"
const char *QualityName(Quality quality);

enum class PlcState {
    Waiting, // nothing accepted yet, and the stale age has not passed since the start
    Ok,
    NoAnswer,
    LineLost
};
// "waiting", "ok", "no answer", "line lost"
const char *PlcStateName(PlcState state);

// The element table's layout: which elements, in which order, under which names. Made once per
// poll list and never changed, so front ends may keep it (shared) and index by it.
struct ElementLayout
{
    int generation = 0; // one more for every poll list
    QVector<Item> elements; // count 1 each, text = key
    QVector<QString> keys; // "D101", "2/D101"
    QHash<QString, int> byKey;
    QVector<int> itemIndex; // the item each element first came from
    QVector<int> offset; // its place in that item
    int IndexOf(const QString &key) const { return byKey.value(key, -1); }
};

// The elements of `items`, each once (an element named twice, D100 and D100:4, keeps its first
// place), in the items' order: the one expansion of items into elements, for the table and
// for every front end that lists elements.
ElementLayout LayOutElements(const QList<Item> &items);

// One element as a front end sees it, at a moment.
struct ElementView
{
    int index = -1;
    bool read = false; // an answer for it was ever accepted
    std::uint32_t value = 0; // what that answer carried (32CV: the 32-bit value)
    Micros readUs = -1; // when it was accepted
    qint64 readMsUtc = 0; // the same as wall time (UTC milliseconds)
    Micros ageUs = -1; // now - readUs, -1 never read
    int code = 0; // DataCom's result of the last attempt to read it (0: none yet or repeated)
    Quality quality = Quality::Bad;
    bool writeOpen = false; // a write is in flight or settled since the element was last read
    bool writeGivenUp = false; // of those, one was given up or expired: the PLC may not hold it

    // The value is what the PLC holds now, as far as anything tells: good, and no write since.
    bool Current() const { return quality == Quality::Good && !writeOpen; }
};

// What changed: the elements whose view changed (value, quality, write state), by index in
// the layout of `generation`; and the PLC's state when it changed.
struct ElementChanges
{
    int generation = 0;
    std::vector<int> indices;
    bool relaid = false; // a new layout: every element may have changed
    bool plcChanged = false;
    PlcState plc = PlcState::Waiting;
    Micros plcSinceUs = 0;
};

class ElementTable
{
public:
    ElementTable();

    // The elements of `items` from now on (each element once, in the items' order); what was
    // known of an element that stays is kept. Returns the new layout.
    std::shared_ptr<const ElementLayout> SetItems(const QList<Item> &items, bool multiStation);
    // The same, each item with a stale age of its own (one per item, in ms; 0 the rule): the
    // items read on their own interval rather than every scan are stale only after that.
    std::shared_ptr<const ElementLayout> SetItems(const QList<Item> &items, bool multiStation,
                                                  const QVector<int> &staleAgesMs);
    std::shared_ptr<const ElementLayout> Layout() const;

    // The configured stale age (0: the default rule) and what the rule is made of.
    void SetRule(int staleAgeMs, int timeoutMs, int retries, int scanDelayMs);
    Micros StaleAgeUs() const;

    // On the poll thread.
    // An accepted read of the elements [first, first + n) of `type` at `station`, with their
    // values as the mirror held them straight after (one per element); `sentUs` when the
    // request went out. Returns the indices of the elements that changed.
    void NoteRead(const RegisterType &type, int station, qint64 first, qint64 n,
                  const QVector<std::uint32_t> &values, Micros sentUs, Micros now, qint64 nowMsUtc,
                  ElementChanges *changes);
    // A read of that range given up (code 11+n, 41+n, 71+n) or refused and repeated (0).
    void NoteAttempt(const RegisterType &type, int station, qint64 first, qint64 n, int code,
                     Micros now, ElementChanges *changes);
    // A write of `item` was queued (any thread) or settled (poll thread): served, failed on
    // the line, or `unsent` (refused or expired: the PLC never saw it).
    void NoteWriteQueued(const Item &item);
    void NoteWriteSettled(const Item &item, bool served, bool unsent, Micros now,
                          ElementChanges *changes);
    void NoteLineLost(Micros now, ElementChanges *changes);
    void NoteLineBack(Micros now, ElementChanges *changes);
    // A scan ended after `scanUs` with `givenUp` variables given up in it.
    void NoteScan(Micros scanUs, bool givenUp);
    // Stations that do not answer: their elements are stale, and those of a station that
    // leaves the set stay stale until read again.
    void SetSilentStations(const std::set<int> &stations, Micros now, ElementChanges *changes);
    // The elements whose quality changed with time alone since the last sweep, and the PLC's
    // state when it changed.
    void Sweep(Micros now, ElementChanges *changes);

    // From any thread.
    ElementView View(int index, Micros now) const;
    std::vector<ElementView> Views(const std::vector<int> &indices, Micros now) const;
    std::vector<ElementView> AllViews(Micros now) const;
    // The elements [start, start + count) of `type` at `station`, in order; false when any of
    // them is not in the table.
    bool ViewRange(const RegisterType &type, int station, int start, int count, Micros now,
                   std::vector<ElementView> *views) const;
    PlcState Plc(Micros now, Micros *sinceUs = nullptr) const;
    Micros LastAcceptedUs() const;

private:
    struct State
    {
        bool read = false;
        std::uint32_t value = 0;
        Micros readUs = -1;
        Micros readSentUs = -1;
        qint64 readMsUtc = 0;
        int code = 0;
        bool givenUp = false; // the last attempt was given up
        int writesPending = 0;
        Micros writeSettledUs = -1; // the last write settled, -1 none since the last read
        bool writeGivenUp = false;
        Quality shown = Quality::Bad; // as the last change told it
        bool shownWriteOpen = false;
        Micros ownStaleUs = 0; // a stale age of its own, when longer than the rule's
    };
    using Key = std::tuple<const RegisterType *, int, qint64>; // type, station, element

    Quality QualityOf(const State &s, int station, Micros now) const; // m_mutex held
    ElementView ViewOf(int index, Micros now) const; // m_mutex held
    // Records the element's view as told when it differs from the last one told.
    void Touch(int index, Micros now, ElementChanges *changes); // m_mutex held
    template<typename Fn>
    void ForRange(const RegisterType &type, int station, qint64 first, qint64 n,
                  Fn fn); // m_mutex held
    Micros StaleAgeLocked() const;
    void TellPlc(Micros now, ElementChanges *changes); // m_mutex held
    int StationOf(int index) const;

    mutable SessionMutex m_mutex;
    std::shared_ptr<const ElementLayout> m_layout;
    std::vector<State> m_states;
    std::map<Key, int> m_index;
    bool m_multiStation = false;
    int m_staleAgeMs = 0;
    int m_timeoutMs = 1000;
    int m_retries = 2;
    int m_scanDelayMs = 0;
    Micros m_cleanScanUs = -1; // the last scan with nothing given up
    bool m_lineLost = false;
    Micros m_lostUs = -1; // the line was last lost then
    Micros m_lastAcceptedUs = -1;
    std::set<int> m_silent;
    std::map<int, Micros> m_rejoinedUs; // a station left m_silent then
    PlcState m_plcTold = PlcState::Waiting;
    Micros m_plcSinceUs = 0;
};

#endif // DVP_HOST_POLL_ELEMENT_TABLE_H
