#include "host/poll/request_book.h"

#include <algorithm>

namespace {

bool IsHostWrite(int ownerId, int itemId)
{
    return ownerId == 0 && itemId == -1;
}

} // namespace

int RequestBook::Elements(const Item &item)
{
    // Each entry the driver makes covers at least one element (a bit, a register, a counter).
    return std::max(1, item.count);
}

Item RequestBook::PartItem(const Item &target, int offset, int count)
{
    if (offset == 0 && count == target.count)
        return target;
    Item part = target;
    part.start = target.start + offset;
    part.count = count;
    part.text
        = target.ElementName(offset) + (count > 1 ? QStringLiteral(":%1").arg(count) : QString());
    return part;
}

int RequestBook::Add(HostRequest::Kind kind, const Item &target, const QString &valueText,
                     std::uint32_t value, Micros now, Micros deadlineUs, const QString &origin)
{
    m_now = now;
    Entry e;
    e.request.queuedUs = now;
    e.request.deadlineUs = deadlineUs;
    e.request.origin = origin;
    e.request.kind = kind;
    e.request.id = m_nextId++;
    e.request.item = target.text;
    e.request.target = target;
    e.request.valueText = valueText;
    e.request.broadcast = kind == HostRequest::Write && target.station == 0;
    e.value = value;
    m_entries.append(e);
    const QString refusal
        = kind == HostRequest::ReadOnce ? BroadcastReadRefusal(target) : QString();
    if (!refusal.isEmpty())
        Settle(m_entries.last(), RequestStatus::Refused, 0, refusal);
    return e.request.id;
}

void RequestBook::Refuse(int id, const QString &reason, Micros now)
{
    m_now = now;
    Entry *e = EntryOf(id);
    if (e && e->request.Pending() && e->handed == 0)
        Settle(*e, RequestStatus::Refused, 0, reason);
}

void RequestBook::ExpireDue(Micros now, bool all)
{
    m_now = now;
    for (Entry &e : m_entries) {
        if (!e.request.Pending() || e.handed > 0)
            continue;
        if (all || (e.request.deadlineUs > 0 && now >= e.request.deadlineUs))
            Settle(e, RequestStatus::Expired, 0);
    }
}

int RequestBook::WriteInDriver(Micros *deadlineUs) const
{
    for (const Entry &e : m_entries) {
        if (e.request.kind == HostRequest::Write && e.inDriver > 0) {
            *deadlineUs = e.request.deadlineUs;
            return e.request.id;
        }
    }
    *deadlineUs = 0;
    return 0;
}

void RequestBook::MarkWithdrawn(int id)
{
    if (Entry *e = EntryOf(id))
        e->withdrawn = true;
}

void RequestBook::NoteReadValues(const VarInfo &var, qint64 first,
                                 const QVector<std::uint32_t> &values)
{
    if (var.ownerId != kOnceOwner)
        return;
    Entry *e = EntryOf(var.itemId);
    if (!e || e->request.kind != HostRequest::ReadOnce)
        return;
    const Item &target = e->request.target;
    if (e->request.values.size() != target.count)
        e->request.values = QVector<std::uint32_t>(target.count, 0);
    for (int i = 0; i < values.size(); ++i) {
        const qint64 at = first + i - target.start;
        if (at >= 0 && at < target.count)
            e->request.values[static_cast<int>(at)] = values.at(i);
    }
}

QList<RequestPart> RequestBook::NextParts(Micros now)
{
    QList<RequestPart> parts;
    ExpireDue(now);
    if (AllSettled())
        return parts;
    // One less than the list holds: a return of 1024 then always means something was dropped.
    const int capacity = kListEntries - 1;
    bool writesBlocked = false;
    for (const Entry &e : m_entries)
        writesBlocked = writesBlocked || (e.request.kind == HostRequest::Write && e.inDriver > 0);
    for (Entry &e : m_entries) {
        const int total = Elements(e.request.target);
        if (!e.request.Pending() || e.handed >= total)
            continue;
        const bool write = e.request.kind == HostRequest::Write;
        if (write && writesBlocked)
            continue;
        // A one-shot read's callback names the request: one part of it at a time.
        if (!write && e.inDriver > 0)
            continue;
        int &load = write ? m_writeLoad : m_readLoad;
        const int n = std::min(total - e.handed, capacity - load);
        if (n <= 0) {
            writesBlocked = writesBlocked || write;
            continue;
        }
        RequestPart part;
        part.id = e.request.id;
        part.kind = e.request.kind;
        part.item = PartItem(e.request.target, e.handed, n);
        part.value = e.value;
        parts.append(part);
        e.handed += n;
        e.inDriver += n;
        load += n;
        if (write)
            writesBlocked = true;
    }
    return parts;
}

void RequestBook::NoteHandedOver(const RequestPart &part, int result)
{
    Entry *e = EntryOf(part.id);
    if (!e)
        return;
    e->request.result = result;
    const int n = part.item.count;
    if (result == 0) {
        // Nothing of this part was queued.
        e->handed -= n;
        e->inDriver -= n;
        (part.kind == HostRequest::Write ? m_writeLoad : m_readLoad) -= n;
        if (e->handed == 0 && !e->request.inDriver)
            Settle(*e, RequestStatus::Refused, 0,
                   QStringLiteral("the driver refused it (result 0)"));
        else
            Settle(*e, RequestStatus::GivenUp, 0,
                   QStringLiteral("the driver refused its elements from %1 on")
                       .arg(part.item.ElementName(0)));
        return;
    }
    e->request.inDriver = true;
    if (result >= kListEntries) {
        // The list was full: some of it may have been dropped, some of it goes out.
        Settle(*e, RequestStatus::GivenUp, result,
               QStringLiteral("the %1 list is full (%2 entries)")
                   .arg(part.kind == HostRequest::Write ? QStringLiteral("write")
                                                        : QStringLiteral("one-shot read"))
                   .arg(kListEntries));
    }
}

void RequestBook::NoteTransaction(const VarInfo &var, int result)
{
    if (!IsGiveUp(result))
        return;
    if (var.operation != 0 && IsHostWrite(var.ownerId, var.itemId)) {
        m_writeGiveUp = result;
    } else if (var.ownerId == kOnceOwner) {
        if (Entry *e = EntryOf(var.itemId))
            e->request.code = result;
    }
}

QList<int> RequestBook::NoteCallback(int ownerId, int itemId, int status)
{
    QList<int> ids;
    const bool hostWrite = IsHostWrite(ownerId, itemId);
    if (!hostWrite && ownerId != kOnceOwner)
        return ids;
    for (Entry &e : m_entries) {
        const bool mine = hostWrite
            ? e.request.kind == HostRequest::Write
            : e.request.kind == HostRequest::ReadOnce && e.request.id == itemId;
        // A request settled already (given up on a full list) still frees its room here.
        if (!mine || e.inDriver == 0)
            continue;
        (hostWrite ? m_writeLoad : m_readLoad) -= e.inDriver;
        e.inDriver = 0;
        ids.append(e.request.id);
        if (!e.request.Pending())
            continue;
        if (status != 1 && e.withdrawn)
            Settle(e, RequestStatus::Expired, 0);
        else if (status != 1)
            Settle(e, RequestStatus::GivenUp, hostWrite ? m_writeGiveUp : e.request.code);
        else if (e.handed >= Elements(e.request.target))
            Settle(e, RequestStatus::Served, 0);
    }
    if (hostWrite) {
        m_writeLoad = 0; // the driver reports host writes once its write list is empty
        m_writeGiveUp = 0;
    }
    return ids;
}

void RequestBook::Settle(Entry &entry, RequestStatus status, int code, const QString &reason)
{
    entry.request.status = status;
    entry.request.code = code;
    entry.request.reason = reason;
    entry.request.settledUs = m_now;
    if (status != RequestStatus::Served)
        entry.request.values.clear();
    m_anyFailed = m_anyFailed || entry.request.Failed();
}

QList<HostRequest> RequestBook::TakeSettled()
{
    QList<HostRequest> settled;
    int told = 0;
    for (Entry &e : m_entries) {
        if (!e.request.Pending() && !e.told) {
            e.told = true;
            settled.append(e.request);
        }
        told += e.told ? 1 : 0;
    }
    for (auto it = m_entries.begin(); it != m_entries.end() && told > kToldKept;) {
        if (it->told) {
            it = m_entries.erase(it);
            --told;
        } else {
            ++it;
        }
    }
    return settled;
}

QList<HostRequest> RequestBook::Requests() const
{
    QList<HostRequest> requests;
    for (const Entry &e : m_entries)
        requests.append(e.request);
    return requests;
}

const HostRequest *RequestBook::Find(int id) const
{
    for (const Entry &e : m_entries) {
        if (e.request.id == id)
            return &e.request;
    }
    return nullptr;
}

RequestBook::Entry *RequestBook::EntryOf(int id)
{
    for (Entry &e : m_entries) {
        if (e.request.id == id)
            return &e;
    }
    return nullptr;
}

bool RequestBook::AllSettled() const
{
    return std::all_of(m_entries.cbegin(), m_entries.cend(),
                       [](const Entry &e) { return !e.request.Pending(); });
}

bool RequestBook::AnyFailed() const
{
    return m_anyFailed;
}
