#include "host/poll/line_stats_json.h"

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
    o.insert(QStringLiteral("elapsed_s"), stats.elapsedUs / 1e6);
    o.insert(QStringLiteral("block_size"), stats.blockSize);
    o.insert(QStringLiteral("block_size_lowered"), stats.blockSizeLowered);
    return o;
}
