#include "host/poll/element_table.h"

#include <algorithm>

const char *QualityName(Quality quality)
{
    switch (quality) {
    case Quality::Good:
        return "good";
    case Quality::Stale:
        return "stale";
    case Quality::Bad:
        return "bad";
    }
    return "bad";
}

const char *PlcStateName(PlcState state)
{
    switch (state) {
    case PlcState::Waiting:
        return "waiting";
    case PlcState::Ok:
        return "ok";
    case PlcState::NoAnswer:
        return "no answer";
    case PlcState::LineLost:
        return "line lost";
    }
    return "waiting";
}

ElementLayout LayOutElements(const QList<Item> &items)
{
    ElementLayout layout;
    for (int i = 0; i < items.size(); ++i) {
        const Item &item = items.at(i);
        for (int e = 0; e < item.count; ++e) {
            const QString key = item.ElementName(e);
            if (layout.byKey.contains(key))
                continue;
            Item element = item;
            element.start = item.start + e;
            element.count = 1;
            element.text = key;
            layout.byKey.insert(key, layout.elements.size());
            layout.elements.append(element);
            layout.keys.append(key);
            layout.itemIndex.append(i);
            layout.offset.append(e);
        }
    }
    return layout;
}

ElementTable::ElementTable()
    : m_layout(std::make_shared<ElementLayout>())
{
}

std::shared_ptr<const ElementLayout> ElementTable::SetItems(const QList<Item> &items,
                                                            bool multiStation)
{
    return SetItems(items, multiStation, QVector<int>());
}

std::shared_ptr<const ElementLayout> ElementTable::SetItems(const QList<Item> &items,
                                                            bool multiStation,
                                                            const QVector<int> &staleAgesMs)
{
    auto layout = std::make_shared<ElementLayout>(LayOutElements(items));
    std::vector<State> states;
    std::map<Key, int> index;
    std::lock_guard<SessionMutex> lock(m_mutex);
    layout->generation = m_layout->generation + 1;
    for (int i = 0; i < layout->elements.size(); ++i) {
        const Item &element = layout->elements.at(i);
        const Key k { element.type, multiStation ? element.station : 0, element.start };
        const auto old = m_index.find(k);
        State s;
        if (old != m_index.end() && m_multiStation == multiStation)
            s = m_states[static_cast<std::size_t>(old->second)];
        s.ownStaleUs = Micros(staleAgesMs.value(layout->itemIndex.at(i), 0)) * 1000;
        index.emplace(k, i);
        states.push_back(s);
    }
    m_layout = layout;
    m_states = std::move(states);
    m_index = std::move(index);
    m_multiStation = multiStation;
    return layout;
}

std::shared_ptr<const ElementLayout> ElementTable::Layout() const
{
    std::lock_guard<SessionMutex> lock(m_mutex);
    return m_layout;
}

void ElementTable::SetRule(int staleAgeMs, int timeoutMs, int retries, int scanDelayMs)
{
    std::lock_guard<SessionMutex> lock(m_mutex);
    m_staleAgeMs = staleAgeMs;
    m_timeoutMs = timeoutMs;
    m_retries = retries;
    m_scanDelayMs = scanDelayMs;
}

Micros ElementTable::StaleAgeUs() const
{
    std::lock_guard<SessionMutex> lock(m_mutex);
    return StaleAgeLocked();
}

Micros ElementTable::StaleAgeLocked() const
{
    if (m_staleAgeMs > 0)
        return Micros(m_staleAgeMs) * 1000;
    const Micros giveUpUs = Micros(3) * (m_retries + 1) * m_timeoutMs * 1000;
    // Scans that gave something up are left out: during a stall they last (retries + 1) x
    // timeout a block, and a stale age grown with them would call old values good again.
    const Micros scansUs
        = m_cleanScanUs < 0 ? 0 : 3 * (m_cleanScanUs + Micros(m_scanDelayMs) * 1000);
    return std::max(giveUpUs, scansUs);
}

int ElementTable::StationOf(int index) const
{
    return m_layout->elements.at(index).station;
}

Quality ElementTable::QualityOf(const State &s, int station, Micros now) const
{
    if (!s.read)
        return Quality::Bad;
    if (s.givenUp || m_lineLost || s.readUs <= m_lostUs
        || now - s.readUs > std::max(StaleAgeLocked(), s.ownStaleUs) || m_silent.count(station))
        return Quality::Stale;
    const auto rejoined = m_rejoinedUs.find(station);
    if (rejoined != m_rejoinedUs.end() && s.readUs <= rejoined->second)
        return Quality::Stale;
    return Quality::Good;
}

ElementView ElementTable::ViewOf(int index, Micros now) const
{
    const State &s = m_states[static_cast<std::size_t>(index)];
    ElementView v;
    v.index = index;
    v.read = s.read;
    v.value = s.value;
    v.readUs = s.readUs;
    v.readMsUtc = s.readMsUtc;
    v.ageUs = s.read ? now - s.readUs : -1;
    v.code = s.code;
    v.quality = QualityOf(s, StationOf(index), now);
    v.writeOpen = s.writesPending > 0 || s.writeSettledUs >= 0;
    v.writeGivenUp = s.writeGivenUp;
    return v;
}

void ElementTable::Touch(int index, Micros now, ElementChanges *changes)
{
    State &s = m_states[static_cast<std::size_t>(index)];
    const Quality q = QualityOf(s, StationOf(index), now);
    const bool writeOpen = s.writesPending > 0 || s.writeSettledUs >= 0;
    s.shown = q;
    s.shownWriteOpen = writeOpen;
    if (changes) {
        // The indices are of this layout: a front end that mapped it need not map it again.
        changes->generation = m_layout->generation;
        changes->indices.push_back(index);
    }
}

template<typename Fn>
void ElementTable::ForRange(const RegisterType &type, int station, qint64 first, qint64 n, Fn fn)
{
    const int st = m_multiStation ? station : 0;
    for (auto it = m_index.lower_bound(Key { &type, st, first });
         it != m_index.end() && std::get<0>(it->first) == &type && std::get<1>(it->first) == st
         && std::get<2>(it->first) < first + n;
         ++it)
        fn(it->second, std::get<2>(it->first) - first);
}

void ElementTable::NoteRead(const RegisterType &type, int station, qint64 first, qint64 n,
                            const QVector<std::uint32_t> &values, Micros sentUs, Micros now,
                            qint64 nowMsUtc, ElementChanges *changes)
{
    std::lock_guard<SessionMutex> lock(m_mutex);
    m_lastAcceptedUs = now;
    ForRange(type, station, first, n, [&](int index, qint64 offset) {
        State &s = m_states[static_cast<std::size_t>(index)];
        const std::uint32_t value
            = offset < values.size() ? values.at(static_cast<int>(offset)) : 0;
        s.read = true;
        s.value = value;
        s.readUs = now;
        s.readSentUs = sentUs;
        s.readMsUtc = nowMsUtc;
        s.code = 1;
        s.givenUp = false;
        // A read sent after the last write settled shows what the PLC made of it.
        if (s.writesPending == 0 && s.writeSettledUs >= 0 && sentUs > s.writeSettledUs) {
            s.writeSettledUs = -1;
            s.writeGivenUp = false;
        }
        Touch(index, now, changes);
    });
    TellPlc(now, changes);
}

void ElementTable::NoteAttempt(const RegisterType &type, int station, qint64 first, qint64 n,
                               int code, Micros now, ElementChanges *changes)
{
    std::lock_guard<SessionMutex> lock(m_mutex);
    const bool givenUp = code >= 11;
    ForRange(type, station, first, n, [&](int index, qint64) {
        State &s = m_states[static_cast<std::size_t>(index)];
        s.code = code;
        if (givenUp && !s.givenUp) {
            s.givenUp = true;
            Touch(index, now, changes);
        }
    });
}

void ElementTable::NoteWriteQueued(const Item &item)
{
    std::lock_guard<SessionMutex> lock(m_mutex);
    ForRange(*item.type, item.station, item.start, item.count,
             [&](int index, qint64) { ++m_states[static_cast<std::size_t>(index)].writesPending; });
}

void ElementTable::NoteWriteSettled(const Item &item, bool served, bool unsent, Micros now,
                                    ElementChanges *changes)
{
    std::lock_guard<SessionMutex> lock(m_mutex);
    ForRange(*item.type, item.station, item.start, item.count, [&](int index, qint64) {
        State &s = m_states[static_cast<std::size_t>(index)];
        s.writesPending = std::max(0, s.writesPending - 1);
        if (!unsent) {
            s.writeSettledUs = now;
            s.writeGivenUp = s.writeGivenUp || !served;
        }
        Touch(index, now, changes);
    });
}

void ElementTable::NoteLineLost(Micros now, ElementChanges *changes)
{
    std::lock_guard<SessionMutex> lock(m_mutex);
    m_lineLost = true;
    m_lostUs = now;
    for (std::size_t i = 0; i < m_states.size(); ++i) {
        if (m_states[i].shown == Quality::Good)
            Touch(static_cast<int>(i), now, changes);
    }
    TellPlc(now, changes);
}

void ElementTable::NoteLineBack(Micros now, ElementChanges *changes)
{
    std::lock_guard<SessionMutex> lock(m_mutex);
    m_lineLost = false;
    TellPlc(now, changes);
}

void ElementTable::NoteScan(Micros scanUs, bool givenUp)
{
    std::lock_guard<SessionMutex> lock(m_mutex);
    if (!givenUp)
        m_cleanScanUs = scanUs;
}

void ElementTable::SetSilentStations(const std::set<int> &stations, Micros now,
                                     ElementChanges *changes)
{
    std::lock_guard<SessionMutex> lock(m_mutex);
    if (stations == m_silent)
        return;
    for (int station : m_silent) {
        if (!stations.count(station))
            m_rejoinedUs[station] = now;
    }
    m_silent = stations;
    for (int i = 0; i < static_cast<int>(m_states.size()); ++i) {
        const State &s = m_states[static_cast<std::size_t>(i)];
        if (QualityOf(s, StationOf(i), now) != s.shown)
            Touch(i, now, changes);
    }
}

void ElementTable::Sweep(Micros now, ElementChanges *changes)
{
    std::lock_guard<SessionMutex> lock(m_mutex);
    for (int i = 0; i < static_cast<int>(m_states.size()); ++i) {
        const State &s = m_states[static_cast<std::size_t>(i)];
        if (s.shown == Quality::Good && QualityOf(s, StationOf(i), now) != Quality::Good)
            Touch(i, now, changes);
    }
    TellPlc(now, changes);
}

void ElementTable::TellPlc(Micros now, ElementChanges *changes)
{
    PlcState state = PlcState::Ok;
    if (m_lineLost)
        state = PlcState::LineLost;
    else if (now - std::max<Micros>(m_lastAcceptedUs, 0) > StaleAgeLocked())
        state = PlcState::NoAnswer;
    else if (m_lastAcceptedUs < 0)
        state = PlcState::Waiting;
    if (state == m_plcTold)
        return;
    if (changes)
        changes->generation = m_layout->generation;
    m_plcTold = state;
    m_plcSinceUs = now;
    if (changes) {
        changes->plcChanged = true;
        changes->plc = state;
        changes->plcSinceUs = now;
    }
}

ElementView ElementTable::View(int index, Micros now) const
{
    std::lock_guard<SessionMutex> lock(m_mutex);
    if (index < 0 || index >= static_cast<int>(m_states.size()))
        return ElementView();
    return ViewOf(index, now);
}

std::vector<ElementView> ElementTable::Views(const std::vector<int> &indices, Micros now) const
{
    std::vector<ElementView> views;
    views.reserve(indices.size());
    std::lock_guard<SessionMutex> lock(m_mutex);
    for (int i : indices)
        views.push_back(i >= 0 && i < static_cast<int>(m_states.size()) ? ViewOf(i, now)
                                                                        : ElementView());
    return views;
}

std::vector<ElementView> ElementTable::AllViews(Micros now) const
{
    std::lock_guard<SessionMutex> lock(m_mutex);
    std::vector<ElementView> views;
    views.reserve(m_states.size());
    for (int i = 0; i < static_cast<int>(m_states.size()); ++i)
        views.push_back(ViewOf(i, now));
    return views;
}

bool ElementTable::ViewRange(const RegisterType &type, int station, int start, int count,
                             Micros now, std::vector<ElementView> *views) const
{
    views->clear();
    std::lock_guard<SessionMutex> lock(m_mutex);
    const int st = m_multiStation ? station : 0;
    for (int a = start; a < start + count; ++a) {
        const auto it = m_index.find(Key { &type, st, a });
        if (it == m_index.end())
            return false;
        views->push_back(ViewOf(it->second, now));
    }
    return true;
}

PlcState ElementTable::Plc(Micros now, Micros *sinceUs) const
{
    std::lock_guard<SessionMutex> lock(m_mutex);
    if (sinceUs)
        *sinceUs = m_plcSinceUs;
    // Between two sweeps time may have moved on: the state as of now.
    if (m_lineLost)
        return PlcState::LineLost;
    if (now - std::max<Micros>(m_lastAcceptedUs, 0) > StaleAgeLocked())
        return PlcState::NoAnswer;
    return m_lastAcceptedUs < 0 ? PlcState::Waiting : PlcState::Ok;
}

Micros ElementTable::LastAcceptedUs() const
{
    std::lock_guard<SessionMutex> lock(m_mutex);
    return m_lastAcceptedUs;
}
