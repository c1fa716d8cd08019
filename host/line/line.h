#ifndef DVP_HOST_LINE_LINE_H
#define DVP_HOST_LINE_LINE_H

// The serial line to the PLC as the poll loop uses it: a serial port (QSerialPort) or a serial
// device server's raw TCP socket (QTcpSocket, "tcp://HOST:PORT"), behind one interface.
//
// Every wait blocks on the device with a deadline (waitForReadyRead / waitForBytesWritten); no
// call busy-waits. A Line is used from one thread only, the one that created it (QSerialPort
// and QTcpSocket belong to their thread): create it on the poll thread.
//
// A line that fails under use (the adapter unplugged, the pty closed, the connection dropped)
// is "lost": IsLost() turns true, the device is closed, and Reopen() tries to open it again.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>
#include <atomic>
#include <memory>

class QIODevice;

// How to open the line. Defaults are the DVP factory settings: 9600 baud, 7 data bits, even
// parity, 1 stop bit.
struct LineSettings
{
    QString port; // "/dev/ttyUSB0", "COM3" or "tcp://HOST:PORT"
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
    int staleDiscarded = 0; // characters discarded before the request went out
    QByteArray echo; // with local echo: what came back of the request itself
    bool echoMismatch = false; // the echo differed from the request: a collision on the bus
    QByteArray answer; // the answer exactly as received, possibly empty
    bool timedOut = false; // the deadline came before the answer was complete
    bool lost = false; // the line failed during the exchange; nothing more is valid
};

class Line
{
public:
    explicit Line(const LineSettings &settings);
    virtual ~Line();
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;

    // Opens the device. On failure returns false, and ErrorString() names the device and the
    // system's reason (with a hint to /dev/serial/by-id/ for a missing serial device).
    virtual bool Open() = 0;
    virtual void Close();
    bool IsOpen() const;
    // Closes and opens again; clears the lost state on success.
    bool Reopen();
    bool IsLost() const { return m_lost; }
    QString ErrorString() const { return m_error; }
    const LineSettings &Settings() const { return m_settings; }

    // Discards every character already waiting and returns how many there were, summed into
    // StaleDiscarded().
    int DiscardInput();
    // Sends the characters and waits until they left (or the deadline).
    bool Write(const QByteArray &chars, QDeadlineTimer deadline);
    // Reads an answer: ends once `length` characters have arrived, after an LF, or at the
    // deadline, whichever comes first. length 0 returns at once with nothing.
    QByteArray Read(int length, QDeadlineTimer deadline, bool *timedOut = nullptr);
    // Reads and drops the echo of `sent` (local echo); false when it differs from `sent` or is
    // incomplete at the deadline.
    bool DropEcho(const QByteArray &sent, QDeadlineTimer deadline, QByteArray *echo = nullptr);
    // Keeps discarding what arrives until an LF has been discarded or the deadline: after a
    // timed-out exchange, a late answer is drained here instead of meeting the next request.
    int Drain(QDeadlineTimer deadline);

    // One request/answer exchange as a careful host does it: discard stale input, send, drop
    // and check the local echo if configured, read the answer (replyLength 0: no wait).
    LineExchange Exchange(const QByteArray &request, int replyLength, int timeoutMs);

    qint64 StaleDiscarded() const { return m_staleTotal; }

    // Waits end early once *flag is true (checked every 100 ms), so a stop request is honoured
    // within that time; the interrupted call returns as at its deadline.
    void SetInterrupt(const std::atomic_bool *flag) { m_interrupt = flag; }

    // A SerialLine or a TcpLine for settings.port.
    static std::unique_ptr<Line> Create(const LineSettings &settings);

protected:
    // The open device, or nullptr.
    virtual QIODevice *Device() const = 0;
    // Whether the device reports a failure that ends its use (unplugged, connection closed).
    virtual bool DeviceFailed() const = 0;
    virtual QString DeviceError() const = 0;
    void SetError(const QString &error) { m_error = error; }
    void MarkLost();

    LineSettings m_settings;

private:
    // Waits for more input until the deadline; false at the deadline or on a failure.
    bool WaitForInput(QDeadlineTimer deadline);

    QString m_error;
    bool m_lost = false;
    qint64 m_staleTotal = 0;
    const std::atomic_bool *m_interrupt = nullptr;
};

#endif // DVP_HOST_LINE_LINE_H
