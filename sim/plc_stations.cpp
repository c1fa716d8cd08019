#include "sim/plc_stations.h"

#include "protocol/encoding.h"

PlcStations::PlcStations(const QList<int> &stations)
{
    for (int number : stations)
        m_stations.emplace(number, std::make_unique<Station>(number));
}

QByteArray PlcStations::Answer(const QByteArray &request, const Fault &fault)
{
    const int addressed = AddressedStation(request);
    if (addressed == 0) {
        for (auto &entry : m_stations) {
            entry.second->slave.Answer(request);
            Collect(entry.second->slave);
        }
        return {};
    }
    const auto found = m_stations.find(addressed);
    if (found == m_stations.end())
        return {};
    ModbusAsciiSlave &slave = found->second->slave;
    Fault once = fault;
    once.times = fault.mode == FaultMode::None ? -1 : 1;
    slave.SetFault(once);
    const QByteArray answer = slave.Answer(request);
    slave.SetFault(Fault());
    Collect(slave);
    return answer;
}

void PlcStations::SetReadLimits(const ReadLimits &limits)
{
    for (auto &entry : m_stations)
        entry.second->slave.SetReadLimits(limits);
}

QList<int> PlcStations::Stations() const
{
    QList<int> numbers;
    for (const auto &entry : m_stations)
        numbers.append(entry.first);
    return numbers;
}

DvpMemory *PlcStations::Memory(int station)
{
    const auto found = m_stations.find(station);
    return found == m_stations.end() ? nullptr : &found->second->memory;
}

QList<AppliedWrite> PlcStations::TakeAppliedWrites()
{
    QList<AppliedWrite> writes;
    writes.swap(m_applied);
    return writes;
}

void PlcStations::Collect(ModbusAsciiSlave &slave)
{
    m_applied.append(slave.TakeAppliedWrites());
    slave.ClearRequests(); // a bus runs for days: keep no history of frames
}

int PlcStations::AddressedStation(const QByteArray &request)
{
    // The slave checks the rest of the frame; the station only chooses which slave does.
    if (request.size() < 3 || request.at(0) != ':')
        return -1;
    return HexByteAt(request, 1);
}
