#ifndef DVP_HOST_LINE_LINE_H
#define DVP_HOST_LINE_LINE_H

// host/line/ holds the line to the PLC: a serial port or a TCP socket.

// The serial line to the PLC as the poll loop uses it: a serial port (QSerialPort) or a serial
// device server's raw TCP socket (QTcpSocket, "tcp://HOST:PORT"), behind one interface.
//
// Every wait blocks on the device with a deadline (waitForReadyRead / waitForBytesWritten, or
// on Windows the overlapped I/O's event together with the stop's); no call busy-waits. A Line is
// used from one thread only, the one that created it (QSerialPort and QTcpSocket belong to their
// thread): create it on the poll thread.
//
// A line that fails under use (the adapter unplugged, the pty closed, the connection dropped)
// is "lost": IsLost() turns true, the device is closed, and Reopen() tries to open it again.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>
#include <atomic>
#include <deque>
#include <memory>

class QIODevice;

// A request to stop, raised by one thread and seen by the line's waits on another. On Windows it
// is also an event that the line waits on together with the port, so a stop ends a wait at once;
// elsewhere the waits look at it every 100 ms.
class LineStop
{
public:
    LineStop();
    ~LineStop();
    LineStop(const LineStop &) = delete;
    LineStop &operator=(const LineStop &) = delete;

    // Raises (true) or clears (false) the request.
    LineStop &operator=(bool raised);
    void store(bool raised) { *this = raised; }
    bool load() const { return m_raised.load(); }
    explicit operator bool() const { return load(); }
    // The Win32 event (a manual-reset HANDLE) that is signalled while the request is raised;
    // nullptr off Windows.
    void *Event() const { return m_event; }

private:
    std::atomic_bool m_raised { false };
    void *m_event = nullptr;
};

// How to open the line. Defaults are the DVP factory settings: 9600 baud, 7 data bits, even
// parity, 1 stop bit.
struct LineSettings
{
    QString port; // "/dev/ttyUSB0", "COM3", \\.\COM12 or "tcp://HOST:PORT"
    int baud = 9600;
    int dataBits = 7;
    char parity = 'E'; // 'N', 'E' or 'O'
    int stopBits = 1;
    bool localEcho = false; // the adapter sends every request back before the answer

    // "/dev/ttyUSB0 9600-7E1" (the port and its framing).
    QString Describe() const;
    bool IsTcp() const;
};

// What one exchange on the line brought.
struct LineExchange
{
    // Characters discarded before the answer: input waiting before the request went out, what
    // arrived in the quiet window before it, and an answer that began before the request could
    // have left the wire.
    int staleDiscarded = 0;
    int lateAnswers = 0; // answers among them (each run of characters up to an LF, or the rest)
    // Answers that came while no answer was due: right behind this request's answer (then
    // handed on with it, so the driver refuses both), or waiting before the request after an
    // answer that counted.
    // A PLC answers each request once, so each is an answer out of turn (an echo of the bus, a
    // repeater); one of the same shape as the next request's would be taken for it.
    int strayAnswers = 0;
    qint64 readyUs = 0; // spent making the line ready (a quiet window) before sending
    qint64 answerUs = 0; // from the start of sending to the end of the answer or the deadline
    QByteArray echo; // with local echo: what came back of the request itself
    bool echoMismatch = false; // the echo differed from the request: a collision on the bus
    QByteArray answer; // the answer exactly as received, possibly empty
    bool timedOut = false; // the deadline came before the answer was complete
    bool sent = false; // the request was handed to the device (false: stopped or lost before)
    bool lost = false; // the line failed during the exchange; nothing more is valid
};

// The line as the poll loop uses it. This class owns what happens between two requests; the
// device below it (a serial port, a socket) only takes characters in and out.
//
// Modbus ASCII carries no transaction number, so an answer is known as its request's only by
// keeping answers from meeting other requests:
// - input already waiting when a request is due is discarded (the system is asked for it
//   unless the line was read less than one character's time ago);
// - after an exchange that timed out and after an answer the driver refused, nothing is sent
//   until the line has been quiet, no character at all, for one timeout, however much arrives
//   meanwhile. A line that keeps talking through kQuietLimitWindows timeouts is lost, with
//   that reason;
// - after a timeout, until an answer has been followed by one timeout of quiet, an answer
//   counts only once that quiet has followed it: a PLC that was busy answers the requests it
//   queued meanwhile one after the other, and when more arrive close behind an answer, the
//   first of them may be an earlier request's. They are all discarded, and the request goes
//   out again;
// - a request that timed out with nothing at all is owed an answer for kLateLimitTimeouts
//   timeouts: while one is owed, the first complete answer to arrive is the owed one, since a
//   PLC answers in order, and is discarded. A request whose wait ended with only an owed
//   answer is not owed one itself (that request may have been dropped, and this answer its
//   own), so a dropped request costs one repeat and never puts the line out of step;
// - where characters take time on the wire (a serial port at its baud rate; not a
//   pseudo-terminal, not TCP), an answer that begins before the request itself can have left
//   is stale, discarded and waited past;
// - an answer that arrives while none is due is stray: a frame (":") already held right behind
//   an answer makes the two indistinguishable, so both are handed on as one answer, which the
//   driver refuses by its length, and the request is repeated after the quiet window; one
//   found waiting before the next request, after an answer that counted, is counted (that
//   answer may have been a stray of the same shape). Looking behind an answer takes what is
//   already held, no system call.
class Line
{
public:
    // How many timeouts the line may keep talking after a timeout before it counts as lost.
    static constexpr int kQuietLimitWindows = 10;
    // How long, in timeouts, an unanswered request's answer is expected before a later answer
    // may count as the next request's.
    static constexpr int kLateLimitTimeouts = 10;

    explicit Line(const LineSettings &settings);
    virtual ~Line();
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;

    // Opens the device. On failure returns false, and ErrorString() names the device and the
    // system's reason (with a hint to /dev/serial/by-id/ for a missing serial device).
    virtual bool Open() = 0;
    virtual void Close();
    virtual bool IsOpen() const;
    // Closes and opens again; clears the lost state on success.
    bool Reopen();
    bool IsLost() const { return m_lost; }
    QString ErrorString() const { return m_error; }
    const LineSettings &Settings() const { return m_settings; }

    // One request/answer exchange: the line made ready as above, the request sent, the local
    // echo dropped and checked if configured, the answer read until `replyLength` characters,
    // an LF or `timeoutMs` after sending (replyLength 0: no wait).
    LineExchange Exchange(const QByteArray &request, int replyLength, int timeoutMs);
    // The same for a probe of a station on a multi-drop line that has not answered for several
    // timeouts already: when nothing at all comes back, it leaves nothing owed and the next
    // request goes out at once, so a probe costs one timeout. Should the station answer late
    // after all, that answer names it, the next request's station refuses it, and the line
    // goes quiet as after any refused answer.
    LineExchange Probe(const QByteArray &request, int replyLength, int timeoutMs);
    // The driver refused the last answer: the answer that was meant may still be on its way, so
    // the line must go quiet before the next request.
    void AnswerRefused() { m_quietBeforeNext = true; }

    // Waits end early once *stop is raised, so a stop request is honoured within 100 ms, at once
    // where the device waits on the stop's event itself; the interrupted call returns as at its
    // deadline.
    void SetInterrupt(const LineStop *stop) { m_interrupt = stop; }

    // A TcpLine for tcp://, else the system's serial line: a SerialLine (QSerialPort), on
    // Windows a WinSerialLine (the Win32 communications API).
    static std::unique_ptr<Line> Create(const LineSettings &settings);

protected:
    // The device's part. The defaults work on Device(), a QIODevice; a line whose device is not
    // one overrides these and returns nullptr from Device().
    //
    // Characters received and held, without asking the system.
    virtual qint64 Held() const;
    // Takes up to `max` held characters, stopping after an LF when `toLf`.
    virtual QByteArray TakeHeld(int max, bool toLf);
    // Waits up to `ms` for characters to arrive (0: only looks); true when some did.
    virtual bool WaitReadable(int ms);
    // Hands the characters to the system and waits until it took them all, or the deadline.
    virtual bool Send(const QByteArray &chars, QDeadlineTimer deadline);
    // Hands what was written to the system at once, without waiting for it to be writable;
    // a device that cannot leaves it to Send's wait.
    virtual void FlushOut() { }
    // Nanoseconds a character takes on the wire; 0 where characters are not timed.
    virtual qint64 CharacterNs() const { return 0; }
    // Whether WaitReadable and Send themselves end at once on a stop (they wait on its event):
    // then a wait is not cut into slices to look at the stop.
    virtual bool WaitsOnStop() const { return false; }
    // The stop the waits honour, or nullptr.
    const LineStop *Stop() const { return m_interrupt; }
    bool Interrupted() const;
    // What a character takes at the configured baud rate and framing, timed or not.
    qint64 FramedCharacterNs() const;

    // The open device, or nullptr.
    virtual QIODevice *Device() const = 0;
    // Whether the device reports a failure that ends its use (unplugged, connection closed).
    virtual bool DeviceFailed() const = 0;
    virtual QString DeviceError() const = 0;
    void SetError(const QString &error) { m_error = error; }
    void MarkLost();
    void MarkLost(const QString &reason);

    LineSettings m_settings;

private:
    // The longest single wait out of the `leftMs` left (negative: no deadline).
    int WaitSlice(qint64 leftMs) const;
    // Waits for more input until the deadline; false at the deadline, a stop or a failure.
    bool WaitForInput(QDeadlineTimer deadline);
    // Takes what is held, else waits for more until the deadline: the one way characters are
    // read. Stops after `max` characters, or after an LF when `toLf`. An empty result means
    // the deadline, a stop or a failure.
    QByteArray Receive(int max, bool toLf, QDeadlineTimer deadline);
    // Discards everything waiting now, held or in the system.
    void DiscardWaiting(LineExchange *x);
    // Discards what arrives until the line was quiet for `windowMs`; false (and lost) when it
    // does not go quiet in time.
    bool AwaitQuiet(int windowMs, LineExchange *x);
    void CountDiscarded(const QByteArray &chars, LineExchange *x);
    // Reads the answer; characters that arrive before `earliestNs` on the session clock are
    // stale and dropped.
    QByteArray ReadAnswer(int length, QDeadlineTimer deadline, qint64 earliestNs, LineExchange *x);
    // Drops and checks the echo of `sent`.
    bool DropEcho(const QByteArray &sent, QDeadlineTimer deadline, QByteArray *echo);
    // Before a request: the quiet window if one is due, else the discard of what waits. false
    // when the line was lost meanwhile or a stop came.
    bool MakeReady(int timeoutMs, LineExchange *x);
    // One owed answer is accounted for.
    void PayOwed();
    // Whether an unanswered request's answer is still expected (dropping those past the horizon).
    bool OwesAnswer();
    // Holds an answer back until the line was quiet for a window after it; discards it with
    // what followed if it was not. false when the line was lost meanwhile.
    bool Settle(int windowMs, LineExchange *x);
    // After it: whether the line must go quiet before the next request.
    void NoteOutcome(const LineExchange &x);
    // A frame already held right behind the answer of `request` is taken with it.
    void TakeFollowing(const QByteArray &request, LineExchange *x);

    QString m_error;
    bool m_lost = false;
    // Between requests: the line must go quiet before the next one; and since a timeout, no
    // answer has yet been followed by quiet.
    bool m_quietBeforeNext = false;
    bool m_unsettled = false;
    bool m_discardOpen = false; // the run of characters being discarded has not ended yet
    qint64 m_lastReadNs = 0; // when the last exchange ended reading (steady clock)
    qint64 m_sentNs = 0; // when the last request began to go out
    qint64 m_owedHorizonNs = 0;
    bool m_paidWhileWaiting = false; // this exchange took an owed answer for the earlier request
    bool m_probing = false; // the exchange is a Probe
    bool m_answered = false; // the last exchange ended with an answer handed on
    std::deque<qint64> m_owed; // when each request still owed an answer went out, oldest first
    const LineStop *m_interrupt = nullptr;
};

#endif // DVP_HOST_LINE_LINE_H
