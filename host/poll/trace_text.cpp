#include "host/poll/trace_text.h"

#include "host/decode/frame_decoder.h"

namespace {

// "    0.003667": seconds of the session's clock.
QString Seconds(Micros us)
{
    return QStringLiteral("%1").arg(static_cast<double>(us) / 1e6, 12, 'f', 6);
}

} // namespace

QStringList TraceLines(const Transaction &t)
{
    QStringList lines;
    if (t.staleDiscarded > 0)
        lines << QStringLiteral("[%1] !! %2 stale characters discarded with this exchange%3")
                     .arg(Seconds(t.sentUs))
                     .arg(t.staleDiscarded)
                     .arg(t.lateAnswers > 0
                              ? QStringLiteral(", %1 late answers among them").arg(t.lateAnswers)
                              : QString());
    if (t.strayAnswers > 0)
        lines << QStringLiteral("[%1] !! %2 out of turn with this exchange (none was due, or "
                                "another request's): the values read cannot be trusted")
                     .arg(Seconds(t.sentUs))
                     .arg(t.strayAnswers == 1 ? QStringLiteral("1 answer")
                                              : QStringLiteral("%1 answers").arg(t.strayAnswers));
    const DecodedFrame request = DecodeFrame(t.request);
    lines << QStringLiteral("[%1] -> %2   %3")
                 .arg(Seconds(t.sentUs), EscapeFrameText(t.request), request.Describe());
    if (!t.echo.isEmpty() || t.echoMismatch)
        lines << QStringLiteral("[%1] <- echo %2%3")
                     .arg(Seconds(t.sentUs), EscapeFrameText(t.echo),
                          t.echoMismatch ? QStringLiteral("   differs from the request: collision")
                                         : QString());
    const Micros at = t.sentUs + t.answerUs;
    QString meaning;
    if (t.answer.isEmpty())
        meaning = t.replyLength == 0 ? QStringLiteral("broadcast, no answer expected")
                                     : QStringLiteral("nothing");
    else
        meaning = DecodeFrame(t.answer, t.request).Describe();
    lines << QStringLiteral("[%1] <- %2   %3   %4 ms%5   %6")
                 .arg(Seconds(at), EscapeFrameText(t.answer), meaning)
                 .arg(static_cast<double>(t.answerUs) / 1000.0, 0, 'f', 1)
                 .arg(t.timedOut ? QStringLiteral(" (timeout)") : QString())
                 .arg(ResultText(t.result));
    return lines;
}
