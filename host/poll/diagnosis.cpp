#include "host/poll/diagnosis.h"

#include "host/decode/frame_decoder.h"

#include <algorithm>

namespace {

constexpr int kRefusedNamed = 3; // elements named for exception 02

// The answer is the request coming back (whole, or as much of it as was read as the answer).
bool IsEcho(const QByteArray &request, const QByteArray &answer)
{
    const int n = std::min(request.size(), answer.size());
    return n >= 7 && request.left(n) == answer.left(n);
}

// What an exception 02 refused: "D9000 x16", from the request.
QString RefusedText(const QByteArray &request)
{
    const DecodedFrame r = DecodeFrame(request);
    if (r.element.isEmpty())
        return QString();
    return r.quantity > 1 ? QStringLiteral("%1 x%2").arg(r.element).arg(r.quantity) : r.element;
}

QString Share(qint64 part, qint64 whole)
{
    return QStringLiteral("%1 of %2").arg(part).arg(whole);
}

} // namespace

Diagnosis::Diagnosis(const QString &port, bool localEcho)
    : m_port(port)
    , m_localEcho(localEcho)
{
}

void Diagnosis::OnTransaction(const Transaction &t)
{
    if (t.replyLength == 0)
        return; // a broadcast expects nothing
    DecodedFrame answer;
    const bool failed = t.result != 1;
    if (failed && !t.answer.isEmpty())
        answer = DecodeFrame(t.answer, t.request); // only failures need a closer look
    const int asked = t.var.station;

    std::lock_guard<SessionMutex> lock(m_mutex);
    DiagnosisCounts &c = m_counts;
    (m_afterSilence ? c.lateAfterSilence : c.lateWhileAnswering) += t.lateAnswers;
    if (t.result >= 41 && t.result <= 52) // given up: no answer
        m_afterSilence = true;
    else if (t.result == 1 && t.lateAnswers == 0)
        m_afterSilence = false;
    ++c.exchanges;
    if (IsGiveUp(t.result))
        ++c.giveUps;
    if (t.echoMismatch)
        ++c.echoMismatches;
    QPair<qint64, qint64> &station = c.byStation[asked];
    ++station.first;
    if (t.answer.isEmpty()) {
        if (!t.echoMismatch) {
            ++c.silent;
            ++station.second;
        }
        return;
    }
    ++c.answers;
    if (!failed)
        return;
    if (IsEcho(t.request, t.answer)) {
        ++c.echoes;
        return;
    }
    if (answer.kind == FrameKind::Exception && answer.lrcOk) {
        ++c.exceptions[answer.exceptionCode];
        const QString refused = answer.exceptionCode == 2 ? RefusedText(t.request) : QString();
        if (!refused.isEmpty() && !c.refusedElements.contains(refused)
            && c.refusedElements.size() < kRefusedNamed)
            c.refusedElements << refused;
    }
    if (answer.kind == FrameKind::Unknown || (answer.lrcPresent && !answer.lrcOk)) {
        ++c.garbled;
        return;
    }
    if (answer.station >= 0 && asked >= 0 && answer.station != asked)
        ++c.otherStations[qMakePair(asked, answer.station)];
}

DiagnosisCounts Diagnosis::Counts() const
{
    // Maps of their own, copied under the lock: shared ones would be written by the poll
    // thread in place once this copy's reference is dropped, ordered only by Qt's reference
    // counts, which ThreadSanitizer does not see in an uninstrumented Qt.
    std::lock_guard<SessionMutex> lock(m_mutex);
    DiagnosisCounts c = m_counts;
    c.exceptions.detach();
    c.refusedElements.detach();
    c.byStation.detach();
    c.otherStations.detach();
    return c;
}

QStringList Diagnosis::Findings() const
{
    return FindingsOf(Counts(), m_port, m_localEcho);
}

QStringList Diagnosis::FindingsOf(const DiagnosisCounts &c, const QString &port, bool localEcho)
{
    QStringList lines;
    if (c.giveUps == 0)
        return lines;
    if (c.exchanges > 0 && c.silent == c.exchanges)
        lines << QStringLiteral(
                     "no answer at all to %1 requests: the A/B wiring (swap A and B), the "
                     "station (the PLC's D1121), the baud rate and format (COM1: D1036, COM2: "
                     "D1120), that the port is in ASCII mode, the termination; `dvp scan --port "
                     "%2` looks for the PLC")
                     .arg(c.exchanges)
                     .arg(port);
    // On a line with several stations, one that never answered while others did.
    if (c.silent < c.exchanges) {
        for (auto it = c.byStation.cbegin(); it != c.byStation.cend(); ++it) {
            if (it.value().first > 0 && it.value().second == it.value().first)
                lines << QStringLiteral("station %1 never answered (%2 requests) while others "
                                        "did: check its station number (D1121) and that its "
                                        "port has the line's baud rate and format")
                             .arg(it.key())
                             .arg(it.value().first);
        }
    }
    if (c.echoes > 0)
        lines << QStringLiteral("%1 answers were the request itself: the adapter echoes what it "
                                "sends; add --local-echo")
                     .arg(Share(c.echoes, c.answers));
    if (localEcho && c.echoMismatches * 2 > c.exchanges)
        lines << QStringLiteral("the echo differed from the request %1 times in %2: if the "
                                "adapter does not echo, leave out --local-echo")
                     .arg(c.echoMismatches)
                     .arg(c.exchanges);
    for (auto it = c.exceptions.cbegin(); it != c.exceptions.cend(); ++it) {
        QString line = QStringLiteral("the PLC answered exception %1 (%2) %3 times")
                           .arg(it.key(), 2, 10, QLatin1Char('0'))
                           .arg(ExceptionName(it.key()))
                           .arg(it.value());
        if (it.key() == 2 && !c.refusedElements.isEmpty())
            line += QStringLiteral(": it has no %1")
                        .arg(c.refusedElements.join(QStringLiteral(", ")));
        lines << line;
    }
    for (auto it = c.otherStations.cbegin(); it != c.otherStations.cend(); ++it)
        lines << QStringLiteral("answers come from station %1 (%2 times), not station %3: poll "
                                "with --station %1, or set the PLC's station (D1121)")
                     .arg(it.key().second)
                     .arg(it.value())
                     .arg(it.key().first);
    if (c.answers > 0 && c.garbled * 2 > c.answers)
        lines << QStringLiteral("%1 answers were garbled (bad LRC, or not Modbus ASCII): check "
                                "the format (data bits, parity, stop bits; the DVP's default is "
                                "7E1) and the line's noise (shield, termination, cable length)")
                     .arg(Share(c.garbled, c.answers));
    return lines;
}
