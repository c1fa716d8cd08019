#ifndef DVP_HOST_LINE_WIN_SERIAL_LINE_H
#define DVP_HOST_LINE_WIN_SERIAL_LINE_H

// A COM port through the Win32 communications API: the device part of the line on Windows, where
// Qt SerialPort is not built. The rules between requests stay in Line; this class only opens the
// port, takes characters in and out, and says when the port is gone. Windows only: elsewhere
// this header declares nothing.

#include "host/line/line.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <QStringList>

// The path CreateFileW opens for a port: "COM5" and "com12" as \\.\COM5 and \\.\COM12 (the
// only form that opens COM10 and above), a name already in the device namespace as it is.
QString Win32PortPath(const QString &port);
// The port as the system's lists name it: \\.\COM12 is "COM12".
QString Win32PortName(const QString &port);

// The settings' baud rate, data bits, parity and stop bits written into `dcb` over what
// GetCommState gave; binary mode, no flow control of any kind, DTR and RTS on, no stop of the
// port on a line error.
void FillDcb(const LineSettings &settings, DCB *dcb);

// The one line for a failed open of `port` with the system's `error` (GetLastError()):
// "no such port: COM7; present: COM1, COM5", "busy: COM5 is open in another program (...)".
// `present` is the COM ports the system lists.
QString OpenFailureText(const QString &port, DWORD error, const QStringList &present);

// Opens the COM port of settings.port for overlapped I/O and prepares it (PrepareComPort);
// INVALID_HANDLE_VALUE with *error (OpenFailureText and the like) where it cannot.
HANDLE OpenComPort(const LineSettings &settings, QString *error);
// Sets the frame format (FillDcb) and the timeouts the line's reads rely on (a read waits for
// the first character, then ends at the first gap), and drops what the port held. False with
// *error at the first setting the port refuses.
bool PrepareComPort(HANDLE port, const LineSettings &settings, QString *error);

// The system's text for a Win32 error code, with the code: "The handle is invalid (6)".
QString Win32ErrorText(DWORD error);

class WinSerialLine : public Line
{
public:
    explicit WinSerialLine(const LineSettings &settings);
    ~WinSerialLine() override;
    bool Open() override;
    void Close() override;
    bool IsOpen() const override;

protected:
    qint64 Held() const override;
    QByteArray TakeHeld(int max, bool toLf) override;
    bool WaitReadable(int ms) override;
    bool Send(const QByteArray &chars, QDeadlineTimer deadline) override;
    // Zero on a port without modem lines (a pseudo-terminal under wine, a virtual port), which
    // passes characters without their wire time.
    qint64 CharacterNs() const override;
    bool WaitsOnStop() const override { return true; }
    QIODevice *Device() const override { return nullptr; }
    bool DeviceFailed() const override;
    QString DeviceError() const override;

private:
    enum class Woken { Event, Stop, Timeout };

    // Starts the next overlapped read unless one is pending; what it finds at once is held.
    // False when the port failed.
    bool StartRead();
    // Holds the characters of the read that ended; false when the port failed.
    bool FinishRead();
    // `event` signalled, the stop raised, or `ms` passed (negative: no deadline).
    Woken Wait(HANDLE event, int ms) const;
    // An I/O call failed with `error`: a line error the port reports and survives, or the
    // port's failure (unplugged, closed), which is kept for DeviceError.
    bool Survives(DWORD error);
    void Fail(const char *call, DWORD error);
    // Cancels what is pending on the handle and waits for it to end.
    void CancelPending();

    HANDLE m_port = INVALID_HANDLE_VALUE;
    OVERLAPPED m_read {};
    OVERLAPPED m_write {};
    bool m_readPending = false;
    char m_readBuffer[4096] = {};
    QByteArray m_held;
    QByteArray m_writing; // the characters of the write in progress, kept until it ends
    bool m_failed = false;
    QString m_failure;
    bool m_timed = false;
};
#endif // _WIN32

#endif // DVP_HOST_LINE_WIN_SERIAL_LINE_H
