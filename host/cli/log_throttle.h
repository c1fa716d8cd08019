#ifndef DVP_HOST_CLI_LOG_THROTTLE_H
#define DVP_HOST_CLI_LOG_THROTTLE_H

// The rate of refusal lines in the journal: one line per kind of refusal (a source and what was
// refused) every few seconds, with a count of those not logged since, so a burst of thousands
// of connections leaves a few lines, not thousands. Used by the page's gate and the Modbus TCP
// gateway. Thread-safe.

#include <chrono>
#include <map>
#include <mutex>
#include <string>

class LogThrottle
{
public:
    static constexpr std::chrono::seconds kLogEvery { 5 };

    // -1 when a refusal of this kind was logged less than kLogEvery ago (it is counted); else
    // the number of such refusals not logged since the last line.
    int TakeTurn(const std::string &key);
    // "REASON (and N more like it from SOURCE in the last seconds)", or the reason alone.
    static std::string WithCount(const std::string &reason, int suppressed,
                                 const std::string &source);

private:
    using Clock = std::chrono::steady_clock;
    struct State
    {
        Clock::time_point last;
        int suppressed = 0;
    };
    std::mutex m_mutex;
    std::map<std::string, State> m_states;
};

#endif // DVP_HOST_CLI_LOG_THROTTLE_H
