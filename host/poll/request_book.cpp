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
                     std::uint32_t value)
{
    Entry e;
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
        Settle(m_entries.last(), 3, 0, refusal);
    return e.request.id;
}

QList<RequestPart> RequestBook::NextParts()
{
    QList<RequestPart> parts;
    if (AllSettled())
        return parts;
    // One less than the list holds: a return of 1024 then always means something was dropped.
    const int capacity = kListEntries - 1;
    bool writesBlocked = false;
    for (Entry &e : m_entries) {
        const int total = Elements(e.request.target);
        if (e.request.status != 0 || e.handed >= total)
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
        if (write && e.handed < total)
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
            Settle(*e, 3, 0, QStringLiteral("the driver refused it (result 0)"));
        else
            Settle(*e, 2, 0,
                   QStringLiteral("the driver refused its elements from %1 on")
                       .arg(part.item.ElementName(0)));
        return;
    }
    e->request.inDriver = true;
    if (result >= kListEntries) {
        // The list was full: some of it may have been dropped, some of it goes out.
        Settle(*e, 2, result,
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
        if (e.request.status != 0)
            continue;
        if (status != 1)
            Settle(e, 2, hostWrite ? m_writeGiveUp : e.request.code);
        else if (e.handed >= Elements(e.request.target))
            Settle(e, 1, 0);
    }
    if (hostWrite) {
        m_writeLoad = 0; // the driver reports host writes once its write list is empty
        m_writeGiveUp = 0;
    }
    return ids;
}

void RequestBook::Settle(Entry &entry, int status, int code, const QString &reason)
{
    entry.request.status = status;
    entry.request.code = code;
    entry.request.reason = reason;
    m_anyFailed = m_anyFailed || status >= 2;
}

QList<HostRequest> RequestBook::TakeSettled()
{
    QList<HostRequest> settled;
    int told = 0;
    for (Entry &e : m_entries) {
        if (e.request.status != 0 && !e.told) {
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
                       [](const Entry &e) { return e.request.status != 0; });
}

bool RequestBook::AnyFailed() const
{
    return m_anyFailed;
}
