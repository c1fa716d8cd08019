#include "host/poll/station_watch.h"

#include "host/decode/frame_decoder.h"
#include "host/poll/poll_session.h"
#include "protocol/request_builders.h"

#include <algorithm>

namespace {

constexpr int kSilentRun = 2; // requests in a row given up with no answer
constexpr int kWrongRun = 4; // requests in a row given up on wrong answers

bool NoAnswerCode(int code)
{
    return code >= 41 && code <= 52;
}

} // namespace

const char *StationStateName(StationState state)
{
    switch (state) {
    case StationState::Waiting:
        return "waiting";
    case StationState::Ok:
        return "ok";
    case StationState::NoAnswer:
        return "no answer";
    }
    return "waiting";
}

StationProbe BuildStationProbe(const Item &item)
{
    StationProbe probe;
    probe.station = item.station;
    VarInfo var;
    var.regType = QLatin1String(item.type->name);
    var.station = item.station;
    // One unit: a group of 8 bits (from a multiple of 8) or one register or counter.
    var.start = item.IsBit() ? item.start - item.start % 8 : item.start;
    var.count = 1;
    QList<ComFrame> queue;
    ComInfo info;
    DispatchRead(var, queue, info);
    if (!queue.isEmpty())
        probe.frame = queue.constFirst();
    return probe;
}

ProbeAnswer ProbeAnswerOf(const StationProbe &probe, const QByteArray &answer)
{
    if (probe.frame.replyLength <= 0 || answer.isEmpty())
        return ProbeAnswer::None;
    const DecodedFrame f = DecodeFrame(answer, probe.frame.frame);
    if (!f.problem.isEmpty() || !f.lrcOk || f.station != probe.station)
        return ProbeAnswer::None;
    if (f.kind == FrameKind::Answer && answer.size() == probe.frame.replyLength)
        return ProbeAnswer::Read;
    return f.kind == FrameKind::Exception ? ProbeAnswer::Exception : ProbeAnswer::None;
}

StationWatch::StationWatch(const StationProbeSettings &settings)
    : m_settings(settings)
{
}

QString StationWatch::RefusalText(int station)
{
    return QStringLiteral("station %1 does not answer").arg(station);
}

void StationWatch::SetItems(const QList<Item> &items, bool multiStation)
{
    std::lock_guard<SessionMutex> lock(m_mutex);
    std::map<int, Watched> stations;
    for (const Item &item : items) {
        if (item.station == 0 || stations.count(item.station))
            continue;
        const auto old = m_stations.find(item.station);
        Watched w = old != m_stations.end() ? old->second : Watched();
        w.status.station = item.station;
        w.probeItem = item;
        stations.emplace(item.station, w);
    }
    m_stations = std::move(stations);
    m_active = multiStation && m_stations.size() >= 2;
    m_changed.erase(std::remove_if(m_changed.begin(), m_changed.end(),
                                   [this](int s) { return !m_stations.count(s); }),
                    m_changed.end());
}

bool StationWatch::Active() const
{
    std::lock_guard<SessionMutex> lock(m_mutex);
    return m_active;
}

void StationWatch::Mark(Watched &w, const QString &reason, bool wrong, Micros now)
{
    if (w.status.state == StationState::NoAnswer)
        return;
    w.markedWrong = wrong;
    w.status.state = StationState::NoAnswer;
    w.status.sinceUs = now;
    w.status.reason = reason;
    ++w.status.marks;
    w.probeWaitMs = m_settings.probeMs;
    m_changed.push_back(w.status.station);
}

void StationWatch::MarkOk(Watched &w, Micros now)
{
    w.noAnswerRun = 0;
    w.wrongRun = 0;
    if (w.status.state == StationState::Ok)
        return;
    w.status.state = StationState::Ok;
    w.status.sinceUs = now;
    w.status.reason.clear();
    w.status.nextProbeUs = -1;
    m_changed.push_back(w.status.station);
}

bool StationWatch::NoteExchange(int station, int result, bool heard, Micros now, qint64 nowMsUtc)
{
    std::lock_guard<SessionMutex> lock(m_mutex);
    const auto it = m_stations.find(station);
    if (it == m_stations.end())
        return false;
    const std::size_t told = m_changed.size();
    Watched &w = it->second;
    ++w.status.requests;
    w.heard = w.heard || heard;
    const bool silent = !w.heard;
    if (result == 1 || result >= 11)
        w.heard = false; // the request is done with
    if (result == 1) {
        ++w.status.answers;
        w.status.lastAnswerUs = now;
        w.status.lastAnswerMsUtc = nowMsUtc;
        w.acceptedInScan = true;
        MarkOk(w, now);
    } else if (result >= 11) {
        ++w.status.giveUps;
        w.lastCode = result;
        if (NoAnswerCode(result)) {
            if (silent) {
                w.noAnswerInScan = true;
                if (++w.noAnswerRun >= kSilentRun)
                    Mark(w, GiveUpReason(result), false, now);
            }
        } else if (++w.wrongRun >= kWrongRun) {
            Mark(w, QStringLiteral("wrong answers: ") + GiveUpReason(result), true, now);
        }
    }
    UpdateInScan(now);
    return m_changed.size() != told;
}

bool StationWatch::NoteScanEnd(Micros now)
{
    std::lock_guard<SessionMutex> lock(m_mutex);
    const std::size_t told = m_changed.size();
    for (auto &entry : m_stations) {
        Watched &w = entry.second;
        if (w.noAnswerInScan && !w.acceptedInScan && w.status.inScan)
            Mark(w, GiveUpReason(w.lastCode), false, now);
        w.noAnswerInScan = false;
        w.acceptedInScan = false;
    }
    UpdateInScan(now);
    return m_changed.size() != told;
}

void StationWatch::UpdateInScan(Micros now)
{
    const std::set<int> out = OutOfScanLocked();
    for (auto &entry : m_stations) {
        Watched &w = entry.second;
        const bool inScan = !out.count(entry.first);
        if (inScan == w.status.inScan)
            continue;
        w.status.inScan = inScan;
        w.status.nextProbeUs = inScan ? -1 : now + Micros(w.probeWaitMs) * 1000;
        w.noAnswerInScan = false;
        w.acceptedInScan = false;
    }
}

int StationWatch::ProbeDue(Micros now) const
{
    std::lock_guard<SessionMutex> lock(m_mutex);
    int due = 0;
    Micros dueUs = 0;
    for (const auto &entry : m_stations) {
        const StationStatus &s = entry.second.status;
        if (s.inScan || s.nextProbeUs < 0 || s.nextProbeUs > now)
            continue;
        if (!due || s.nextProbeUs < dueUs) {
            due = entry.first;
            dueUs = s.nextProbeUs;
        }
    }
    return due;
}

Item StationWatch::ProbeItem(int station) const
{
    std::lock_guard<SessionMutex> lock(m_mutex);
    const auto it = m_stations.find(station);
    return it == m_stations.end() ? Item() : it->second.probeItem;
}

bool StationWatch::NoteProbe(int station, ProbeAnswer answer, Micros tookUs, Micros now,
                             qint64 nowMsUtc)
{
    std::lock_guard<SessionMutex> lock(m_mutex);
    const auto it = m_stations.find(station);
    if (it == m_stations.end())
        return false;
    const std::size_t told = m_changed.size();
    Watched &w = it->second;
    ++w.status.requests;
    ++w.status.probes;
    w.status.probeUs += tookUs;
    if (answer == ProbeAnswer::Read || (answer == ProbeAnswer::Exception && !w.markedWrong)) {
        ++w.status.answers;
        w.status.lastAnswerUs = now;
        w.status.lastAnswerMsUtc = nowMsUtc;
        MarkOk(w, now);
    } else {
        w.probeWaitMs = std::min(2 * w.probeWaitMs, std::max(m_settings.probeMaxMs, 1));
        w.status.nextProbeUs = now + Micros(w.probeWaitMs) * 1000;
    }
    UpdateInScan(now);
    return m_changed.size() != told;
}

std::vector<StationStatus> StationWatch::TakeChanged()
{
    std::lock_guard<SessionMutex> lock(m_mutex);
    std::vector<StationStatus> changed;
    for (int station : m_changed) {
        const auto it = m_stations.find(station);
        if (it != m_stations.end())
            changed.push_back(it->second.status);
    }
    m_changed.clear();
    return changed;
}

std::set<int> StationWatch::SilentLocked() const
{
    std::set<int> silent;
    if (!m_active)
        return silent;
    for (const auto &entry : m_stations) {
        if (entry.second.status.state == StationState::NoAnswer)
            silent.insert(entry.first);
    }
    return silent;
}

std::set<int> StationWatch::OutOfScanLocked() const
{
    std::set<int> silent = SilentLocked();
    // With every station marked there is nothing left to protect: all stay in the scan, and
    // the first to answer there is ok again.
    if (silent.size() >= m_stations.size())
        silent.clear();
    return silent;
}

bool StationWatch::IsSilent(int station) const
{
    std::lock_guard<SessionMutex> lock(m_mutex);
    if (!m_active)
        return false;
    const auto it = m_stations.find(station);
    return it != m_stations.end() && it->second.status.state == StationState::NoAnswer;
}

std::set<int> StationWatch::Silent() const
{
    std::lock_guard<SessionMutex> lock(m_mutex);
    return SilentLocked();
}

std::set<int> StationWatch::OutOfScan() const
{
    std::lock_guard<SessionMutex> lock(m_mutex);
    return OutOfScanLocked();
}

std::vector<StationStatus> StationWatch::Statuses() const
{
    std::lock_guard<SessionMutex> lock(m_mutex);
    std::vector<StationStatus> all;
    for (const auto &entry : m_stations)
        all.push_back(entry.second.status);
    return all;
}
