#ifndef DVP_HOST_POLL_REQUEST_BOOK_H
#define DVP_HOST_POLL_REQUEST_BOOK_H

// The poll session's writes and one-shot reads, from the moment they are asked for until they
// settle: which part of each is handed to the driver, which callback settles what, and the
// outcome in codes.
//
// The driver's write list and its one-shot list hold 1024 entries each and drop what does not
// fit; an entry never covers less than one element. So a request is handed over in parts of at
// most as many elements as are surely free on its list, the next part once the driver reported
// the previous one: nothing is ever dropped, and an export's return of 1024 (a full list) cannot
// happen unless the driver broke that rule, in which case the request is given up, not served.
// A request is served only when every element was handed over and every part reported served.
//
// Writes keep their order: a later write is not handed over before an earlier one is complete,
// and one write at a time is in the driver, so a write whose deadline passed before its first
// frame went out can be withdrawn without taking another with it.
// One host-write callback reports every write part the driver had: a write it reports given up
// is given up as a whole, and its remaining parts are never sent.
//
// Not thread-safe: the session guards it with its state lock.

#include "host/items/items.h"
#include "host/poll/poll_session.h"

#include <QList>
#include <QString>
#include <cstdint>

// One part of a request to hand to the driver now: `item` holds its elements.
struct RequestPart
{
    int id = 0;
    HostRequest::Kind kind = HostRequest::Write;
    Item item;
    std::uint32_t value = 0; // a write's value, for every element
};

class RequestBook
{
public:
    // Entries on the driver's write list and on its one-shot list.
    static constexpr int kListEntries = 1024;
    // ownerId of the session's one-shot reads (give-up codes 12, 42 and 72); the driver reports
    // host writes as (0, -1).
    static constexpr int kOnceOwner = 1;

    // Registers a request and returns its id (1, 2, ...). A read from station 0 (broadcast:
    // no PLC answers it) is refused at once.
    int Add(HostRequest::Kind kind, const Item &target, const QString &valueText = QString(),
            std::uint32_t value = 0, Micros now = 0, Micros deadlineUs = 0,
            const QString &origin = QString());
    // The time settlements from now on carry.
    void SetNow(Micros now) { m_now = now; }
    // Settles a pending request that nothing of reached the driver as refused.
    void Refuse(int id, const QString &reason, Micros now = 0);

    // The parts that fit the driver's lists now, in the order they must be handed over; each
    // counts as handed from here on, and NoteHandedOver must follow for each.
    QList<RequestPart> NextParts(Micros now = 0);
    // Requests not handed to the driver whose deadline passed (all of them with `all`) are
    // settled expired: never sent.
    void ExpireDue(Micros now, bool all = false);
    // The write in the driver now (0: none) and its deadline (0: none).
    int WriteInDriver(Micros *deadlineUs) const;
    // That write is being withdrawn: its give-up is reported as expired, not sent.
    void MarkWithdrawn(int id);
    // An accepted answer of a one-shot read's variable: the values it carried, one per element
    // of [first, first + n).
    void NoteReadValues(const VarInfo &var, qint64 first, const QVector<std::uint32_t> &values);
    // What SetRegisterData or AddListOnceReadVar returned for a part.
    void NoteHandedOver(const RequestPart &part, int result);
    // DataCom's result for an exchange of the variable `var`: keeps a give-up code for the
    // request the variable belongs to.
    void NoteTransaction(const VarInfo &var, int result);
    // The driver's callback; returns the ids of the requests it concerns.
    QList<int> NoteCallback(int ownerId, int itemId, int status);

    // The requests settled since the last call, each exactly once. Of those told, the last
    // kToldKept stay for Requests() and Find(); older ones are forgotten, so a service that
    // runs for months keeps a book as small as what is pending (AnyFailed remembers them).
    QList<HostRequest> TakeSettled();
    static constexpr int kToldKept = 256;

    // The pending requests and the last kToldKept told, oldest first.
    QList<HostRequest> Requests() const;
    const HostRequest *Find(int id) const;
    bool AllSettled() const;
    bool AnyFailed() const; // a request given up or refused, forgotten or not

private:
    struct Entry
    {
        HostRequest request;
        std::uint32_t value = 0;
        int handed = 0; // elements handed to the driver so far
        int inDriver = 0; // of them, elements of parts the driver has not reported yet
        bool told = false;
        bool withdrawn = false;
    };

    static int Elements(const Item &item);
    static Item PartItem(const Item &target, int offset, int count);
    void Settle(Entry &entry, RequestStatus status, int code, const QString &reason = QString());
    Entry *EntryOf(int id);

    QList<Entry> m_entries;
    int m_nextId = 1;
    int m_writeLoad = 0; // elements of write parts on the driver's write list
    int m_readLoad = 0; // elements of one-shot parts on the driver's one-shot list
    int m_writeGiveUp = 0; // the give-up code of a write part since the last write callback
    Micros m_now = 0; // the time of the last call that had one, for settledUs
    bool m_anyFailed = false;
};

#endif // DVP_HOST_POLL_REQUEST_BOOK_H
