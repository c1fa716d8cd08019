#include "host/line/win_serial_line.h"

#ifdef _WIN32

#include "host/ports/ports.h"

#include <QRegularExpression>
#include <algorithm>
#include <climits>
#include <string>

namespace {

const QString kDevicePrefix = QStringLiteral("\\\\.\\");

// A read waits for the first character without a deadline of its own (the only deadline is the
// caller's, waited for on the read's event together with the stop's), then ends at the first
// gap of a millisecond. (ReadIntervalTimeout alone; wine does not end the MAXDWORD/MAXDWORD
// form of "return what is there, else the first character" on a pseudo-terminal.)
COMMTIMEOUTS ReadAsCharactersCome()
{
    COMMTIMEOUTS t {};
    t.ReadIntervalTimeout = 1;
    t.ReadTotalTimeoutMultiplier = 0;
    t.ReadTotalTimeoutConstant = 0;
    t.WriteTotalTimeoutMultiplier = 0;
    t.WriteTotalTimeoutConstant = 0; // the caller's deadline ends a write
    return t;
}

BYTE ParityOf(char parity)
{
    switch (parity) {
    case 'N':
        return NOPARITY;
    case 'O':
        return ODDPARITY;
    default:
        return EVENPARITY;
    }
}

// The errors a serial port reports of itself (CE_...), none of which ends its use.
constexpr DWORD kLineErrors = CE_FRAME | CE_RXPARITY | CE_OVERRUN | CE_RXOVER | CE_BREAK;

} // namespace

QString Win32PortPath(const QString &port)
{
    if (port.startsWith(kDevicePrefix) || port.startsWith(QLatin1String("\\\\?\\")))
        return port;
    static const QRegularExpression com(QStringLiteral("^COM[0-9]+$"),
                                        QRegularExpression::CaseInsensitiveOption);
    if (com.match(port).hasMatch())
        return kDevicePrefix + port.toUpper();
    return port;
}

QString Win32PortName(const QString &port)
{
    const QString path = Win32PortPath(port);
    return path.startsWith(kDevicePrefix) ? path.mid(kDevicePrefix.size()) : path;
}

void FillDcb(const LineSettings &settings, DCB *dcb)
{
    dcb->DCBlength = sizeof(DCB);
    dcb->BaudRate = static_cast<DWORD>(settings.baud);
    dcb->ByteSize = static_cast<BYTE>(settings.dataBits);
    dcb->Parity = ParityOf(settings.parity);
    dcb->StopBits = settings.stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    dcb->fBinary = TRUE;
    dcb->fParity = dcb->Parity != NOPARITY;
    dcb->fOutxCtsFlow = FALSE;
    dcb->fOutxDsrFlow = FALSE;
    dcb->fDsrSensitivity = FALSE;
    dcb->fDtrControl = DTR_CONTROL_ENABLE;
    dcb->fRtsControl = RTS_CONTROL_ENABLE;
    dcb->fOutX = FALSE;
    dcb->fInX = FALSE;
    dcb->fTXContinueOnXoff = TRUE;
    dcb->fErrorChar = FALSE;
    dcb->fNull = FALSE;
    dcb->fAbortOnError = FALSE; // a parity or framing error spoils one answer, not the port
    // SetCommState refuses equal XON and XOFF characters even with XON/XOFF off, and a port
    // left by another program (or new under wine) may hold zero for both.
    dcb->XonChar = 0x11;
    dcb->XoffChar = 0x13;
}

QString Win32ErrorText(DWORD error)
{
    wchar_t *text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    QString message;
    if (length > 0 && text)
        message = QString::fromWCharArray(text, static_cast<int>(length)).trimmed();
    if (text)
        LocalFree(text);
    while (message.endsWith(QLatin1Char('.')))
        message.chop(1);
    if (message.isEmpty())
        message = QStringLiteral("Windows error");
    return QStringLiteral("%1 (%2)").arg(message).arg(error);
}

QString OpenFailureText(const QString &port, DWORD error, const QStringList &present)
{
    const QString name = Win32PortName(port);
    const QString holders = QStringLiteral("(often the HMI runtime or a terminal program)");
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
        if (present.isEmpty())
            return QStringLiteral("no such port: %1; no COM port is present").arg(name);
        return QStringLiteral("no such port: %1; present: %2")
            .arg(name, present.join(QStringLiteral(", ")));
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
        return QStringLiteral("busy: %1 is open in another program %2").arg(name, holders);
    case ERROR_ACCESS_DENIED:
        // What Windows answers both for a port another program has open (serial ports open
        // exclusively) and for one this user may not open.
        return QStringLiteral("access denied: %1 is open in another program %2, or closed to "
                              "this user")
            .arg(name, holders);
    default:
        return QStringLiteral("%1: cannot open: %2").arg(name, Win32ErrorText(error));
    }
}

HANDLE OpenComPort(const LineSettings &settings, QString *error)
{
    const std::wstring path = Win32PortPath(settings.port).toStdWString();
    const HANDLE port = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (port != INVALID_HANDLE_VALUE && PrepareComPort(port, settings, error))
        return port;
    if (port == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        QStringList present;
        for (const SerialPortEntry &entry : ListSerialPorts())
            present << entry.name;
        *error = OpenFailureText(settings.port, code, present);
    } else {
        CloseHandle(port);
    }
    return INVALID_HANDLE_VALUE;
}

bool PrepareComPort(HANDLE port, const LineSettings &settings, QString *error)
{
    const QString name = Win32PortName(settings.port);
    DCB dcb {};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port, &dcb)) {
        *error = QStringLiteral("%1: not a serial port (%2)")
                     .arg(name, Win32ErrorText(GetLastError()));
        return false;
    }
    FillDcb(settings, &dcb);
    bool set = SetCommState(port, &dcb);
    if (!set && GetLastError() == ERROR_INVALID_PARAMETER && dcb.Parity != NOPARITY) {
        // Wine on a pseudo-terminal refuses parity once an earlier program set it (the terminal
        // kept none, its input check stayed on); setting no parity first clears that.
        DCB none = dcb;
        none.Parity = NOPARITY;
        none.fParity = FALSE;
        set = SetCommState(port, &none) && SetCommState(port, &dcb);
    }
    if (!set) {
        *error = QStringLiteral("%1: cannot set %2: %3")
                     .arg(name, settings.Describe().section(QLatin1Char(' '), 1),
                          Win32ErrorText(GetLastError()));
        return false;
    }
    COMMTIMEOUTS timeouts = ReadAsCharactersCome();
    if (!SetCommTimeouts(port, &timeouts)) {
        *error = QStringLiteral("%1: cannot set its timeouts: %2")
                     .arg(name, Win32ErrorText(GetLastError()));
        return false;
    }
    // What the port held from before is no answer to anything of ours.
    PurgeComm(port, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
    DWORD errors = 0;
    ClearCommError(port, &errors, nullptr);
    return true;
}

WinSerialLine::WinSerialLine(const LineSettings &settings)
    : Line(settings)
{
    m_read.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_write.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

WinSerialLine::~WinSerialLine()
{
    WinSerialLine::Close();
    CloseHandle(m_read.hEvent);
    CloseHandle(m_write.hEvent);
}

bool WinSerialLine::Open()
{
    Close();
    QString error;
    m_port = OpenComPort(m_settings, &error);
    if (m_port == INVALID_HANDLE_VALUE) {
        SetError(error);
        return false;
    }
    // Real ports and USB adapters report their modem lines; a pseudo-terminal under wine and
    // the like carry characters only, without their time on a wire.
    DWORD modem = 0;
    m_timed = GetCommModemStatus(m_port, &modem) != 0;
    m_held.clear();
    m_failed = false;
    m_failure.clear();
    return true;
}

void WinSerialLine::CancelPending()
{
    if (m_port == INVALID_HANDLE_VALUE || !m_readPending)
        return;
    DWORD got = 0;
    // A driver whose device is gone may be slow to end it: waited for a second at most, not for
    // ever (the buffer stays this object's either way).
    if (CancelIoEx(m_port, &m_read) || GetLastError() != ERROR_NOT_FOUND)
        WaitForSingleObject(m_read.hEvent, 1000);
    GetOverlappedResult(m_port, &m_read, &got, FALSE);
    m_readPending = false;
}

void WinSerialLine::Close()
{
    if (m_port == INVALID_HANDLE_VALUE)
        return;
    CancelPending();
    CloseHandle(m_port);
    m_port = INVALID_HANDLE_VALUE;
    m_held.clear();
}

bool WinSerialLine::IsOpen() const
{
    return m_port != INVALID_HANDLE_VALUE;
}

qint64 WinSerialLine::Held() const
{
    return m_held.size();
}

QByteArray WinSerialLine::TakeHeld(int max, bool toLf)
{
    int count = std::min(max, static_cast<int>(m_held.size()));
    if (toLf) {
        const int lf = m_held.indexOf('\n');
        if (lf >= 0 && lf < count)
            count = lf + 1;
    }
    const QByteArray taken = m_held.left(count);
    m_held.remove(0, count);
    return taken;
}

bool WinSerialLine::Survives(DWORD error)
{
    if (error == ERROR_OPERATION_ABORTED) {
        // A driver that stops reads on a line error despite fAbortOnError: the port answers
        // ClearCommError with the error and goes on. An unplugged adapter answers nothing.
        DWORD errors = 0;
        if (ClearCommError(m_port, &errors, nullptr) && (errors & kLineErrors) != 0)
            return true;
    }
    return false;
}

void WinSerialLine::Fail(const char *call, DWORD error)
{
    m_failed = true;
    m_failure
        = QStringLiteral("%1: the port failed or went away (%2: %3)")
              .arg(Win32PortName(m_settings.port), QLatin1String(call), Win32ErrorText(error));
}

bool WinSerialLine::StartRead()
{
    if (m_failed || m_port == INVALID_HANDLE_VALUE)
        return false;
    // A read that ends at once took what the driver held; the next one then stays pending. The
    // count only bounds a driver that keeps ending reads at once.
    for (int i = 0; i < 64 && !m_readPending; ++i) {
        ResetEvent(m_read.hEvent);
        DWORD got = 0;
        if (ReadFile(m_port, m_readBuffer, sizeof m_readBuffer, &got, &m_read)) {
            if (!GetOverlappedResult(m_port, &m_read, &got, FALSE)) {
                if (!Survives(GetLastError())) {
                    Fail("ReadFile", GetLastError());
                    return false;
                }
                continue;
            }
            m_held.append(m_readBuffer, static_cast<int>(got));
            continue;
        }
        const DWORD error = GetLastError();
        if (error == ERROR_IO_PENDING) {
            m_readPending = true;
        } else if (!Survives(error)) {
            Fail("ReadFile", error);
            return false;
        }
    }
    return true;
}

bool WinSerialLine::FinishRead()
{
    DWORD got = 0;
    if (GetOverlappedResult(m_port, &m_read, &got, FALSE)) {
        m_readPending = false;
        m_held.append(m_readBuffer, static_cast<int>(got));
        return true;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_IO_INCOMPLETE)
        return true;
    m_readPending = false;
    if (Survives(error))
        return true;
    Fail("ReadFile", error);
    return false;
}

WinSerialLine::Woken WinSerialLine::Wait(HANDLE event, int ms) const
{
    HANDLE handles[2] = { event, Stop() ? static_cast<HANDLE>(Stop()->Event()) : nullptr };
    const DWORD count = handles[1] ? 2 : 1;
    const DWORD woken
        = WaitForMultipleObjects(count, handles, FALSE, ms < 0 ? INFINITE : static_cast<DWORD>(ms));
    if (woken == WAIT_OBJECT_0)
        return Woken::Event;
    if (woken == WAIT_OBJECT_0 + 1)
        return Woken::Stop;
    return Woken::Timeout;
}

bool WinSerialLine::WaitReadable(int ms)
{
    if (!StartRead())
        return false;
    if (!m_held.isEmpty())
        return true;
    if (!m_readPending || Wait(m_read.hEvent, ms) != Woken::Event || !FinishRead())
        return false;
    // The rest of what came with the first character is taken now, not one read later.
    return StartRead() && !m_held.isEmpty();
}

bool WinSerialLine::Send(const QByteArray &chars, QDeadlineTimer deadline)
{
    if (m_failed || m_port == INVALID_HANDLE_VALUE) {
        MarkLost();
        return false;
    }
    m_writing = chars;
    ResetEvent(m_write.hEvent);
    DWORD written = 0;
    if (!WriteFile(m_port, m_writing.constData(), static_cast<DWORD>(m_writing.size()), nullptr,
                   &m_write)) {
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) {
            Fail("WriteFile", error);
            MarkLost();
            return false;
        }
        const Woken woken = Wait(
            m_write.hEvent, static_cast<int>(std::min<qint64>(deadline.remainingTime(), INT_MAX)));
        if (woken != Woken::Event) {
            CancelIoEx(m_port, &m_write);
            GetOverlappedResult(m_port, &m_write, &written, TRUE);
            if (woken == Woken::Timeout)
                SetError(
                    QStringLiteral("%1: the request did not go out in time").arg(m_settings.port));
            return false;
        }
    }
    if (!GetOverlappedResult(m_port, &m_write, &written, FALSE)) {
        Fail("WriteFile", GetLastError());
        MarkLost();
        return false;
    }
    if (written != static_cast<DWORD>(chars.size())) {
        SetError(QStringLiteral("%1: the request did not go out in time").arg(m_settings.port));
        return false;
    }
    return true;
}

qint64 WinSerialLine::CharacterNs() const
{
    return m_timed ? FramedCharacterNs() : 0;
}

bool WinSerialLine::DeviceFailed() const
{
    return m_failed || m_port == INVALID_HANDLE_VALUE;
}

QString WinSerialLine::DeviceError() const
{
    if (!m_failure.isEmpty())
        return m_failure;
    return QStringLiteral("%1: closed").arg(Win32PortName(m_settings.port));
}

#endif // _WIN32
