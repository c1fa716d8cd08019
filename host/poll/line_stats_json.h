#ifndef DVP_HOST_POLL_LINE_STATS_JSON_H
#define DVP_HOST_POLL_LINE_STATS_JSON_H

// The line statistics as one JSON object, the same for the page's /api/stats and MQTT's
// PREFIX/stats: {"scans", "tps", "rtt_min_ms", ..., "lines_lost", "elapsed_s"}.

#include "host/poll/poll_session.h"

#include <QJsonObject>

QJsonObject LineStatsJson(const LineStats &stats);

#endif // DVP_HOST_POLL_LINE_STATS_JSON_H
