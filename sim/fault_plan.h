#ifndef DVP_SIM_FAULT_PLAN_H
#define DVP_SIM_FAULT_PLAN_H

// Seeded, repeatable line faults: the same seed and the same sequence of requests give the same
// faults on every run and every platform. Each request draws one number; the rates cut [0, 1)
// into consecutive bands (drop, corrupt, truncate, wrong station, exception, late, stray, then
// none), so each fault meets its own share of requests. The rates must add up to at most 1.
//
// Late delays the answer (and, as on a PLC that answers one request at a time, every answer
// after it); Stray answers normally but sends a copy of an earlier answer first, the one fault
// that lets an answer overtake another.

#include "sim/modbus_slave.h"

#include <cstdint>
#include <random>

enum class LineFault { None, Drop, Corrupt, Truncate, WrongStation, Exception, Late, Stray };

struct FaultRates
{
    double drop = 0;
    double corrupt = 0;
    double truncate = 0;
    double wrongStation = 0;
    double exception = 0;
    double late = 0;
    double stray = 0;

    double Sum() const
    {
        return drop + corrupt + truncate + wrongStation + exception + late + stray;
    }
};

class FaultPlan
{
public:
    FaultPlan(std::uint32_t seed, const FaultRates &rates);

    // The fault for the next request to be answered.
    LineFault Next();

    // How the slave spoils its answer for a fault; None for Late and Stray, which leave the
    // answer itself alone.
    static Fault SlaveFault(LineFault fault);

    static const char *Name(LineFault fault);

private:
    double Draw();

    FaultRates m_rates;
    std::mt19937 m_random; // its sequence is fixed by the C++ standard, unlike distributions'
};

#endif // DVP_SIM_FAULT_PLAN_H
