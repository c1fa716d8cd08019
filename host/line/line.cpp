#include "host/line/line.h"

#include "host/line/tcp_line.h"
#ifdef Q_OS_WIN
#include "host/line/win_serial_line.h"
#else
#include "host/line/serial_line.h"
#endif

#include <QIODevice>
#include <algorithm>
#include <chrono>
#include <climits>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

// Slice of every wait, so that an interrupt is seen in time.
constexpr int kWaitSliceMs = 100;
constexpr int kTakeAll = 1 << 30;

qint64 SteadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

LineStop::LineStop()
{
#ifdef Q_OS_WIN
    m_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
#endif
}

LineStop::~LineStop()
{
#ifdef Q_OS_WIN
    if (m_event)
        CloseHandle(m_event);
#endif
}

LineStop &LineStop::operator=(bool raised)
{
    m_raised = raised;
#ifdef Q_OS_WIN
    if (m_event) {
        if (raised)
            SetEvent(m_event);
        else
            ResetEvent(m_event);
    }
#endif
    return *this;
}

QString LineSettings::Describe() const
{
    if (IsTcp())
        return port;
    return QStringLiteral("%1 %2-%3%4%5")
        .arg(port)
        .arg(baud)
        .arg(dataBits)
        .arg(QLatin1Char(parity))
        .arg(stopBits);
}

bool LineSettings::IsTcp() const
{
    return port.startsWith(QLatin1String("tcp://"));
}

Line::Line(const LineSettings &settings)
    : m_settings(settings)
{
}

Line::~Line() = default;

void Line::Close()
{
    if (QIODevice *device = Device())
        device->close();
}

bool Line::IsOpen() const
{
    QIODevice *device = Device();
    return device && device->isOpen();
}

bool Line::Reopen()
{
    Close();
    if (!Open())
        return false;
    m_lost = false;
    m_owed.clear(); // the device starts empty
    m_answered = false;
    return true;
}

void Line::MarkLost()
{
    if (m_lost)
        return;
    m_lost = true;
    m_error = DeviceError();
    Close();
}

void Line::MarkLost(const QString &reason)
{
    if (m_lost)
        return;
    MarkLost();
    m_error = reason;
}

bool Line::Interrupted() const
{
    return m_interrupt && m_interrupt->load();
}

int Line::WaitSlice(qint64 leftMs) const
{
    if (WaitsOnStop())
        return leftMs < 0 ? -1 : static_cast<int>(std::min<qint64>(leftMs, INT_MAX));
    return leftMs < 0 ? kWaitSliceMs : static_cast<int>(std::min<qint64>(leftMs, kWaitSliceMs));
}

qint64 Line::Held() const
{
    QIODevice *device = Device();
    return device && device->isOpen() ? device->bytesAvailable() : 0;
}

QByteArray Line::TakeHeld(int max, bool toLf)
{
    QIODevice *device = Device();
    if (!device || !device->isOpen())
        return QByteArray();
    if (!toLf)
        return device->read(max);
    // What follows the LF stays held for the next look.
    const QByteArray ahead = device->peek(max);
    const int lf = ahead.indexOf('\n');
    return device->read(lf >= 0 ? lf + 1 : ahead.size());
}

bool Line::WaitReadable(int ms)
{
    QIODevice *device = Device();
    return device && device->isOpen() && device->waitForReadyRead(ms);
}

bool Line::Send(const QByteArray &chars, QDeadlineTimer deadline)
{
    QIODevice *device = Device();
    if (!device || !device->isOpen() || device->write(chars) != chars.size()) {
        MarkLost();
        return false;
    }
    // Straight to the system where the device can; waiting for it to be writable first would
    // cost a poll of its own on every request.
    FlushOut();
    while (device->bytesToWrite() > 0) {
        if (Interrupted())
            return false;
        const qint64 left = deadline.remainingTime();
        if (left == 0)
            break;
        if (!device->waitForBytesWritten(WaitSlice(left)) && DeviceFailed()) {
            MarkLost();
            return false;
        }
    }
    if (device->bytesToWrite() > 0) {
        SetError(QStringLiteral("%1: the request did not go out in time").arg(m_settings.port));
        return false;
    }
    return true;
}

bool Line::WaitForInput(QDeadlineTimer deadline)
{
    if (!IsOpen()) {
        MarkLost();
        return false;
    }
    for (;;) {
        if (Interrupted())
            return false;
        const qint64 left = deadline.remainingTime();
        if (left == 0)
            return false;
        if (WaitReadable(WaitSlice(left)))
            return true;
        if (DeviceFailed()) {
            MarkLost();
            return false;
        }
    }
}

QByteArray Line::Receive(int max, bool toLf, QDeadlineTimer deadline)
{
    while (Held() == 0) {
        if (!WaitForInput(deadline))
            return QByteArray();
    }
    return TakeHeld(max, toLf);
}

void Line::CountDiscarded(const QByteArray &chars, LineExchange *x)
{
    x->staleDiscarded += chars.size();
    for (const char c : chars) {
        if (!m_discardOpen) {
            ++x->lateAnswers;
            m_discardOpen = true;
        }
        if (c == '\n') {
            m_discardOpen = false;
            PayOwed();
        }
    }
}

void Line::PayOwed()
{
    if (!m_owed.empty())
        m_owed.pop_front();
}

bool Line::OwesAnswer()
{
    const qint64 now = SteadyNs();
    while (!m_owed.empty() && now - m_owed.front() > m_owedHorizonNs)
        m_owed.pop_front();
    return !m_owed.empty();
}

qint64 Line::FramedCharacterNs() const
{
    if (m_settings.baud <= 0)
        return 0;
    // A start bit, the data bits, the parity bit if any and the stop bits.
    const int bits
        = 1 + m_settings.dataBits + (m_settings.parity == 'N' ? 0 : 1) + m_settings.stopBits;
    return qint64(bits) * 1000000000 / m_settings.baud;
}

void Line::DiscardWaiting(LineExchange *x)
{
    if (!IsOpen())
        return;
    // Frames waiting now, after an answer that counted and with none owed, came out of turn.
    const bool noneDue = m_answered && !OwesAnswer();
    QByteArray waiting;
    while (Held() > 0)
        waiting += TakeHeld(kTakeAll, false);
    // Nothing whole can have arrived within one character's time of the last read, as when the
    // poll loop turns straight from an answer to the next request: the system is asked only
    // after longer (a scan pause, an idle wait, a broadcast's turnaround).
    if (SteadyNs() - m_lastReadNs >= FramedCharacterNs()) {
        while (WaitReadable(0)) {
            while (Held() > 0)
                waiting += TakeHeld(kTakeAll, false);
        }
        if (DeviceFailed())
            MarkLost();
    }
    CountDiscarded(waiting, x);
    if (noneDue)
        x->strayAnswers += waiting.count(':');
}

void Line::TakeFollowing(const QByteArray &request, LineExchange *x)
{
    if (Held() == 0)
        return;
    const QByteArray behind = TakeHeld(kTakeAll, false);
    if (!behind.contains(':')) {
        CountDiscarded(behind, x); // noise after the answer, not a frame
        m_discardOpen = false;
        return;
    }
    // Two answers to one request, and either may be the stray one: handed on together, they
    // are refused as the wrong length, and the line goes quiet before the next request. An
    // echo of the request ahead of its answer is the adapter's, not a stray.
    if (x->answer != request)
        x->strayAnswers += behind.count(':');
    x->answer += behind;
}

bool Line::AwaitQuiet(int windowMs, LineExchange *x)
{
    const qint64 limitMs = qint64(windowMs) * kQuietLimitWindows;
    const QDeadlineTimer limit(limitMs);
    for (;;) {
        while (Held() > 0)
            CountDiscarded(TakeHeld(kTakeAll, false), x);
        if (!WaitForInput(QDeadlineTimer(windowMs)))
            return !m_lost; // quiet for the whole window (or a stop)
        if (limit.hasExpired()) {
            MarkLost(QStringLiteral("%1: the line does not go quiet: characters kept arriving "
                                    "for %2 ms while it was waited for")
                         .arg(m_settings.port)
                         .arg(limitMs));
            return false;
        }
    }
}

QByteArray Line::ReadAnswer(int length, QDeadlineTimer deadline, qint64 earliestNs, LineExchange *x)
{
    QByteArray answer;
    if (length <= 0)
        return answer;
    for (;;) {
        const QByteArray got = Receive(length - answer.size(), true, deadline);
        if (got.isEmpty()) {
            x->timedOut = !m_lost;
            break;
        }
        // The rest of an answer that was already arriving, or one that began before the request
        // could have left: neither is this request's.
        if (answer.isEmpty() && (m_discardOpen || (earliestNs > 0 && SteadyNs() < earliestNs))) {
            CountDiscarded(got, x);
            continue;
        }
        answer += got;
        if (!answer.endsWith('\n') && answer.size() < length)
            continue;
        if (!OwesAnswer())
            break;
        // An earlier request's answer is still owed, and the PLC answers in order: this is it.
        m_paidWhileWaiting = true;
        const bool ended = answer.endsWith('\n');
        CountDiscarded(answer, x);
        m_discardOpen = false;
        if (!ended)
            PayOwed();
        answer.clear();
    }
    return answer;
}

bool Line::DropEcho(const QByteArray &sent, QDeadlineTimer deadline, QByteArray *echo)
{
    echo->clear();
    while (echo->size() < sent.size()) {
        const QByteArray got = Receive(sent.size() - echo->size(), false, deadline);
        if (got.isEmpty())
            break;
        *echo += got;
    }
    return *echo == sent;
}

bool Line::MakeReady(int timeoutMs, LineExchange *x)
{
    m_discardOpen = false;
    if (m_quietBeforeNext) {
        m_quietBeforeNext = false;
        if (!AwaitQuiet(timeoutMs, x))
            return false;
    } else {
        DiscardWaiting(x);
    }
    return !m_lost && !Interrupted();
}

bool Line::Settle(int windowMs, LineExchange *x)
{
    const int before = x->staleDiscarded;
    if (!AwaitQuiet(windowMs, x))
        return false;
    if (x->staleDiscarded == before) {
        m_unsettled = false;
        return true;
    }
    // More came close behind it: answers were queued at the PLC, and the first of them
    // belongs to an earlier request as likely as to this one.
    m_discardOpen = false;
    CountDiscarded(x->answer, x);
    x->answer.clear();
    return true;
}

void Line::NoteOutcome(const LineExchange &x)
{
    if (m_probing && x.timedOut && x.sent && x.answer.isEmpty() && x.staleDiscarded == 0
        && !m_paidWhileWaiting)
        return; // silence from a station already known silent: nothing to wait for
    if (x.timedOut) {
        m_quietBeforeNext = true;
        m_unsettled = true;
        // Nothing at all came: its answer may still be on its way. Unless an owed answer came
        // instead: had that request been dropped, this was the answer, and owing one for it
        // would put every later answer one request behind.
        if (x.sent && x.answer.isEmpty() && !m_paidWhileWaiting)
            m_owed.push_back(m_sentNs);
    }
}

LineExchange Line::Exchange(const QByteArray &request, int replyLength, int timeoutMs)
{
    LineExchange x;
    const qint64 calledNs = SteadyNs();
    const bool ready = MakeReady(timeoutMs, &x);
    const qint64 startNs = SteadyNs();
    x.readyUs = (startNs - calledNs) / 1000;
    m_sentNs = startNs;
    m_paidWhileWaiting = false;
    m_owedHorizonNs = qint64(kLateLimitTimeouts) * timeoutMs * 1000000;
    if (!ready) {
        x.lost = m_lost;
        return x;
    }
    x.sent = true;
    // The answer's deadline runs from the end of sending; sending itself gets its wire time
    // and the same margin.
    if (!Send(request, QDeadlineTimer(timeoutMs + 2000))) {
        x.lost = m_lost;
        x.timedOut = !m_lost;
        NoteOutcome(x);
        return x;
    }
    QDeadlineTimer deadline(timeoutMs);
    // With local echo the echo itself shows the request left.
    const qint64 earliestNs
        = m_settings.localEcho || CharacterNs() == 0 ? 0 : startNs + request.size() * CharacterNs();
    if (m_settings.localEcho) {
        x.echoMismatch = !DropEcho(request, deadline, &x.echo);
        if (m_lost) {
            x.lost = true;
            return x;
        }
    }
    x.answer = ReadAnswer(replyLength, deadline, earliestNs, &x);
    x.answerUs = (SteadyNs() - startNs) / 1000;
    if (m_unsettled && !x.timedOut && !x.answer.isEmpty() && !m_lost && !Settle(timeoutMs, &x)) {
        x.lost = true;
        return x;
    }
    if (!x.timedOut && !x.answer.isEmpty() && !m_lost)
        TakeFollowing(request, &x);
    if (x.echoMismatch) {
        // A collision on the bus: what came back is handed on with whatever follows, so the
        // driver refuses it as the failed answer it is.
        x.answer.prepend(x.echo);
    }
    x.lost = m_lost;
    m_lastReadNs = SteadyNs();
    m_answered = !x.answer.isEmpty() && !x.timedOut;
    NoteOutcome(x);
    return x;
}

LineExchange Line::Probe(const QByteArray &request, int replyLength, int timeoutMs)
{
    m_probing = true;
    const LineExchange x = Exchange(request, replyLength, timeoutMs);
    m_probing = false;
    return x;
}

std::unique_ptr<Line> Line::Create(const LineSettings &settings)
{
    if (settings.IsTcp())
        return std::make_unique<TcpLine>(settings);
#ifdef Q_OS_WIN
    return std::make_unique<WinSerialLine>(settings);
#else
    return std::make_unique<SerialLine>(settings);
#endif
}
