#include "sim/fault_plan.h"

namespace {

// Exception 04, "slave device failure": a PLC that could not carry the request out.
constexpr std::uint8_t kDeviceFailure = 0x04;
// The answer loses its LRC's last digit and CR LF, so it never ends on the line.
constexpr int kTruncatedChars = 3;

} // namespace

FaultPlan::FaultPlan(std::uint32_t seed, const FaultRates &rates)
    : m_rates(rates)
    , m_random(seed)
{
}

double FaultPlan::Draw()
{
    return static_cast<double>(m_random()) / 4294967296.0;
}

LineFault FaultPlan::Next()
{
    if (m_rates.Sum() <= 0)
        return LineFault::None;
    const double u = Draw();
    const std::pair<double, LineFault> bands[] = {
        { m_rates.drop, LineFault::Drop },
        { m_rates.corrupt, LineFault::Corrupt },
        { m_rates.truncate, LineFault::Truncate },
        { m_rates.wrongStation, LineFault::WrongStation },
        { m_rates.exception, LineFault::Exception },
        { m_rates.late, LineFault::Late },
        { m_rates.stray, LineFault::Stray },
    };
    double upTo = 0;
    for (const auto &band : bands) {
        upTo += band.first;
        if (u < upTo)
            return band.second;
    }
    return LineFault::None;
}

Fault FaultPlan::SlaveFault(LineFault fault)
{
    Fault spoilt;
    switch (fault) {
    case LineFault::Drop:
        spoilt = Fault::Always(FaultMode::Silent);
        break;
    case LineFault::Corrupt:
        spoilt = Fault::Always(FaultMode::BadLrc);
        break;
    case LineFault::Truncate:
        spoilt = Fault::Always(FaultMode::Truncated);
        spoilt.truncateChars = kTruncatedChars;
        break;
    case LineFault::WrongStation:
        spoilt = Fault::Always(FaultMode::WrongStation);
        break;
    case LineFault::Exception:
        spoilt = Fault::Always(FaultMode::Exception);
        spoilt.exceptionCode = kDeviceFailure;
        break;
    case LineFault::None:
    case LineFault::Late:
    case LineFault::Stray:
        break;
    }
    return spoilt;
}

const char *FaultPlan::Name(LineFault fault)
{
    switch (fault) {
    case LineFault::None:
        return "none";
    case LineFault::Drop:
        return "drop";
    case LineFault::Corrupt:
        return "corrupt";
    case LineFault::Truncate:
        return "truncate";
    case LineFault::WrongStation:
        return "wrong-station";
    case LineFault::Exception:
        return "exception";
    case LineFault::Late:
        return "late";
    case LineFault::Stray:
        return "stray";
    }
    return "none";
}
