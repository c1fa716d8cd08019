#include "host/tags/tag_rates.h"

#include "host/tags/tag_index.h"

#include <QHash>
#include <QMap>
#include <algorithm>

RatePlan PlanPollRates(const QList<Tag> &tags, const QList<Item> &items)
{
    // Each element's interval: 0 for every scan, else the shortest of the tags on it.
    QHash<quint64, int> interval;
    QHash<quint64, ElementRef> refs;
    for (const Item &item : items) {
        for (int e = 0; e < item.count; ++e)
            interval.insert(ElementKey(item.station, *item.type, item.start + e), 0);
    }
    for (const Tag &tag : tags) {
        const Item &item = tag.item;
        for (int e = 0; e < item.count; ++e) {
            const quint64 key = ElementKey(item.station, *item.type, item.start + e);
            const auto it = interval.find(key);
            if (it == interval.end()) {
                interval.insert(key, tag.intervalMs);
                refs.insert(key, { item.station, item.type, item.start + e, item.stationWritten });
            } else if (it.value() != 0) {
                it.value() = tag.intervalMs == 0 ? 0 : std::min(it.value(), tag.intervalMs);
            }
        }
    }
    std::vector<ElementRef> cyclic;
    QMap<int, std::vector<ElementRef>> byInterval;
    for (auto it = refs.constBegin(); it != refs.constEnd(); ++it) {
        const int ms = interval.value(it.key());
        if (ms == 0)
            cyclic.push_back(it.value());
        else
            byInterval[ms].push_back(it.value());
    }
    RatePlan plan;
    plan.cyclic = items;
    plan.cyclic << ElementRuns(std::move(cyclic));
    for (auto it = byInterval.begin(); it != byInterval.end(); ++it)
        plan.groups.append({ it.key(), ElementRuns(std::move(it.value())) });
    return plan;
}

RateSchedule::RateSchedule(const QList<RateGroup> &groups, qint64 nowMs)
{
    for (const RateGroup &g : groups)
        m_slots.push_back({ g.intervalMs, nowMs, false });
}

std::vector<int> RateSchedule::TakeDue(qint64 nowMs)
{
    std::vector<int> due;
    for (size_t i = 0; i < m_slots.size(); ++i) {
        Slot &s = m_slots[i];
        if (s.out || nowMs < s.nextMs)
            continue;
        s.out = true;
        // Due again an interval after it was due, keeping its phase; the first read, and a
        // start later than a whole interval, set the phase anew rather than piling up reads.
        s.nextMs = s.started ? s.nextMs + s.intervalMs : nowMs + s.intervalMs;
        if (s.nextMs <= nowMs)
            s.nextMs = nowMs + s.intervalMs;
        s.started = true;
        due.push_back(static_cast<int>(i));
    }
    return due;
}

void RateSchedule::Settled(int group)
{
    if (group >= 0 && static_cast<size_t>(group) < m_slots.size())
        m_slots[static_cast<size_t>(group)].out = false;
}

qint64 RateSchedule::UntilNextMs(qint64 nowMs) const
{
    qint64 best = -1;
    for (const Slot &s : m_slots) {
        if (s.out)
            continue;
        const qint64 wait = std::max<qint64>(0, s.nextMs - nowMs);
        best = best < 0 ? wait : std::min(best, wait);
    }
    return best;
}
