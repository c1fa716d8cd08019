#include "host/poll/line_stats_json.h"

#include <QDateTime>
#include <algorithm>

namespace {

QJsonValue Count(qint64 n)
{
    return static_cast<double>(n);
}

QJsonValue GiveUpsByCode(const LineStats &s)
{
    QJsonObject byCode;
    for (auto it = s.giveUpsByCode.constBegin(); it != s.giveUpsByCode.constEnd(); ++it)
        byCode.insert(QString::number(it.key()), Count(it.value()));
    return byCode;
}

struct StatsField
{
    const char *snake;
    const char *camel;
    QJsonValue (*value)(const LineStats &);
};

// clang-format off
const StatsField kFields[] = {
    { "scans", "scans", [](const LineStats &s) { return Count(s.scans); } },
    { "tps", "tps", [](const LineStats &s) { return QJsonValue(s.Tps()); } },
    { "rtt_min_ms", "rttMinMs", [](const LineStats &s) { return QJsonValue(s.rttMinMs); } },
    { "rtt_mean_ms", "rttAvgMs", [](const LineStats &s) { return QJsonValue(s.RttAvgMs()); } },
    { "rtt_max_ms", "rttMaxMs", [](const LineStats &s) { return QJsonValue(s.rttMaxMs); } },
    { "scan_ms", "scanMs", [](const LineStats &s) { return QJsonValue(s.lastScanMs); } },
    { "requests", "requests", [](const LineStats &s) { return Count(s.requests); } },
    { "answers", "accepted", [](const LineStats &s) { return Count(s.accepted); } },
    { "retries", "retries", [](const LineStats &s) { return Count(s.retries); } },
    { "give_ups", "giveUps", [](const LineStats &s) { return Count(s.giveUps); } },
    { "given_up", "giveUpsByCode", GiveUpsByCode },
    { "timeouts", "timeouts", [](const LineStats &s) { return Count(s.timeouts); } },
    { "echo_mismatches", "echoMismatches", [](const LineStats &s) { return Count(s.echoMismatches); } },
    { "loss_percent", "lossPercent", [](const LineStats &s) { return QJsonValue(s.LossPercent()); } },
    { "stale_chars", "staleDiscarded", [](const LineStats &s) { return Count(s.staleDiscarded); } },
    { "late_answers", "lateAnswers", [](const LineStats &s) { return Count(s.lateAnswers); } },
    { "stray_answers", "strayAnswers", [](const LineStats &s) { return Count(s.strayAnswers); } },
    { "untrusted", "untrusted", [](const LineStats &s) { return QJsonValue(s.untrusted); } },
    { "withdrawn", "withdrawn", [](const LineStats &s) { return Count(s.withdrawn); } },
    { "chars_sent", "charsSent", [](const LineStats &s) { return Count(s.charsSent); } },
    { "chars_received", "charsReceived", [](const LineStats &s) { return Count(s.charsReceived); } },
    { "lines_lost", "linesLost", [](const LineStats &s) { return Count(s.linesLost); } },
    { "probes", "probes", [](const LineStats &s) { return Count(s.probes); } },
    { "elapsed_s", "elapsedS", [](const LineStats &s) { return QJsonValue(s.elapsedUs / 1e6); } },
    { "block_size", "blockSize", [](const LineStats &s) { return QJsonValue(s.blockSize); } },
    { "block_size_lowered", "blockSizeLowered", [](const LineStats &s) { return Count(s.blockSizeLowered); } },
};
// clang-format on

} // namespace

QJsonObject LineStatsJson(const LineStats &stats, StatsSpelling spelling)
{
    QJsonObject o;
    for (const StatsField &f : kFields)
        o.insert(QLatin1String(spelling == StatsSpelling::Snake ? f.snake : f.camel),
                 f.value(stats));
    return o;
}

QJsonObject StationJson(const StationStatus &s, Micros now, qint64 nowMsUtc)
{
    QJsonObject o;
    o.insert(QStringLiteral("station"), s.station);
    o.insert(QStringLiteral("state"), QLatin1String(StationStateName(s.state)));
    o.insert(QStringLiteral("since"),
             QDateTime::fromMSecsSinceEpoch(nowMsUtc - (now - s.sinceUs) / 1000, Qt::UTC)
                 .toString(Qt::ISODateWithMs));
    o.insert(QStringLiteral("since_ms"), (now - s.sinceUs) / 1000);
    if (!s.reason.isEmpty())
        o.insert(QStringLiteral("reason"), s.reason);
    o.insert(QStringLiteral("in_scan"), s.inScan);
    o.insert(QStringLiteral("requests"), s.requests);
    o.insert(QStringLiteral("answers"), s.answers);
    o.insert(QStringLiteral("give_ups"), s.giveUps);
    o.insert(QStringLiteral("probes"), s.probes);
    o.insert(QStringLiteral("last_answer"),
             s.lastAnswerUs < 0
                 ? QJsonValue()
                 : QJsonValue(QDateTime::fromMSecsSinceEpoch(s.lastAnswerMsUtc, Qt::UTC)
                                  .toString(Qt::ISODateWithMs)));
    if (s.nextProbeUs >= 0)
        o.insert(QStringLiteral("next_probe_ms"),
                 std::max<qint64>(0, (s.nextProbeUs - now) / 1000));
    return o;
}

QJsonArray StationsJson(const std::vector<StationStatus> &stations, Micros now)
{
    const qint64 nowMsUtc = QDateTime::currentMSecsSinceEpoch();
    QJsonArray a;
    for (const StationStatus &s : stations)
        a.append(StationJson(s, now, nowMsUtc));
    return a;
}
