#include "host/cli/log_throttle.h"

#include <utility>

int LogThrottle::TakeTurn(const std::string &key)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const Clock::time_point now = Clock::now();
    // Sources that went quiet are forgotten, so many addresses cannot grow the table for long.
    if (m_states.size() > 1024) {
        for (auto it = m_states.begin(); it != m_states.end();)
            it = now - it->second.last >= kLogEvery ? m_states.erase(it) : std::next(it);
    }
    State &state = m_states[key];
    if (state.last != Clock::time_point() && now - state.last < kLogEvery) {
        ++state.suppressed;
        return -1;
    }
    state.last = now;
    return std::exchange(state.suppressed, 0);
}

std::string LogThrottle::WithCount(const std::string &reason, int suppressed,
                                   const std::string &source)
{
    if (suppressed <= 0)
        return reason;
    return reason + " (and " + std::to_string(suppressed) + " more like it from " + source
        + " in the last seconds)";
}
