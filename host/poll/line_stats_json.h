#ifndef DVP_HOST_POLL_LINE_STATS_JSON_H
#define DVP_HOST_POLL_LINE_STATS_JSON_H

// The line statistics as JSON, from one table of fields with two spellings each: snake_case
// for the page's /api/stats and MQTT's PREFIX/stats ({"scans", "tps", "rtt_min_ms", ...}),
// camelCase for `dvp poll --json`'s scan lines and summary ({"scans", "accepted",
// "giveUpsByCode", ...}). A field added to the table appears in both.

#include "host/poll/poll_session.h"

#include <QJsonArray>
#include <QJsonObject>
#include <vector>

enum class StatsSpelling { Snake, Camel };

QJsonObject LineStatsJson(const LineStats &stats, StatsSpelling spelling = StatsSpelling::Snake);

// One station of the line: {"station", "state", "since" (UTC), "since_ms", "reason" (when it
// does not answer), "in_scan", "requests", "answers", "give_ups", "probes", "last_answer" (UTC,
// null never), "next_probe_ms" (out of the scan)}; `now` on the session's clock.
QJsonObject StationJson(const StationStatus &station, Micros now, qint64 nowMsUtc);
QJsonArray StationsJson(const std::vector<StationStatus> &stations, Micros now);

#endif // DVP_HOST_POLL_LINE_STATS_JSON_H
