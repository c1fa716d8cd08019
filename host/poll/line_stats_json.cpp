#include "host/poll/line_stats_json.h"

#include <QDateTime>
#include <algorithm>

QJsonObject LineStatsJson(const LineStats &stats)
{
    QJsonObject byCode;
    for (auto it = stats.giveUpsByCode.constBegin(); it != stats.giveUpsByCode.constEnd(); ++it)
        byCode.insert(QString::number(it.key()), it.value());
    QJsonObject o;
    o.insert(QStringLiteral("scans"), stats.scans);
    o.insert(QStringLiteral("tps"), stats.Tps());
    o.insert(QStringLiteral("rtt_min_ms"), stats.rttMinMs);
    o.insert(QStringLiteral("rtt_mean_ms"), stats.RttAvgMs());
    o.insert(QStringLiteral("rtt_max_ms"), stats.rttMaxMs);
    o.insert(QStringLiteral("scan_ms"), stats.lastScanMs);
    o.insert(QStringLiteral("requests"), stats.requests);
    o.insert(QStringLiteral("answers"), stats.accepted);
    o.insert(QStringLiteral("retries"), stats.retries);
    o.insert(QStringLiteral("give_ups"), stats.giveUps);
    o.insert(QStringLiteral("given_up"), byCode);
    o.insert(QStringLiteral("timeouts"), stats.timeouts);
    o.insert(QStringLiteral("loss_percent"), stats.LossPercent());
    o.insert(QStringLiteral("stale_chars"), stats.staleDiscarded);
    o.insert(QStringLiteral("late_answers"), stats.lateAnswers);
    o.insert(QStringLiteral("chars_sent"), stats.charsSent);
    o.insert(QStringLiteral("chars_received"), stats.charsReceived);
    o.insert(QStringLiteral("lines_lost"), stats.linesLost);
    o.insert(QStringLiteral("probes"), stats.probes);
    o.insert(QStringLiteral("elapsed_s"), stats.elapsedUs / 1e6);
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
