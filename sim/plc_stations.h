#ifndef DVP_SIM_PLC_STATIONS_H
#define DVP_SIM_PLC_STATIONS_H

// The PLCs on one simulated bus: one station per number, each with its own memory and slave.
// A request goes to the station it names; a broadcast (station 0) is executed by every station
// and answered by none; a request for a station that is not on the bus gets no answer.

#include "sim/modbus_slave.h"

#include <QByteArray>
#include <QList>
#include <map>
#include <memory>

class PlcStations
{
public:
    // Station numbers 1..247, each once; the caller checks them.
    explicit PlcStations(const QList<int> &stations);

    // The answer of the addressed station, spoilt by `fault` (that request only); empty when
    // no station answers. A broadcast or another station's request never meets the fault.
    QByteArray Answer(const QByteArray &request, const Fault &fault = Fault());

    // Every station takes reads up to these limits.
    void SetReadLimits(const ReadLimits &limits);

    QList<int> Stations() const;
    // nullptr for a station that is not on the bus.
    DvpMemory *Memory(int station);

    // Every element written since the last call, by every station, in the order written.
    QList<AppliedWrite> TakeAppliedWrites();

private:
    struct Station
    {
        explicit Station(int number)
            : slave(number, memory)
        {
        }
        DvpMemory memory;
        ModbusAsciiSlave slave;
    };

    // The station a well-framed request names: its first two digits; -1 when unreadable.
    static int AddressedStation(const QByteArray &request);
    // Moves the slave's applied writes onto the bus's own list, in the order written.
    void Collect(ModbusAsciiSlave &slave);

    std::map<int, std::unique_ptr<Station>> m_stations;
    QList<AppliedWrite> m_applied;
};

#endif // DVP_SIM_PLC_STATIONS_H
