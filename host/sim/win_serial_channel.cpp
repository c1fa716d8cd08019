// The simulator on a COM port, through the Win32 communications API: overlapped reads and
// writes whose events QWinEventNotifier hands to the event loop, so the simulator never waits.
// Windows only; elsewhere SerialChannel is Qt SerialPort's (sim_channel.cpp).
#ifdef _WIN32

#include "host/line/win_serial_line.h"
#include "host/sim/sim_channel.h"

#include <QWinEventNotifier>

struct SerialChannel::Win32Port
{
    HANDLE port = INVALID_HANDLE_VALUE;
    QString name;
    OVERLAPPED read {};
    OVERLAPPED write {};
    char buffer[4096] = {};
    bool readPending = false;
    bool writePending = false;
    QByteArray writing; // the characters of the write in progress
    QByteArray queued; // what waits for it to end
    QWinEventNotifier *readDone = nullptr;
    QWinEventNotifier *writeDone = nullptr;

    ~Win32Port()
    {
        delete readDone;
        delete writeDone;
        if (port != INVALID_HANDLE_VALUE) {
            DWORD count = 0;
            CancelIoEx(port, nullptr);
            if (readPending)
                GetOverlappedResult(port, &read, &count, TRUE);
            if (writePending)
                GetOverlappedResult(port, &write, &count, TRUE);
            CloseHandle(port);
        }
        if (read.hEvent)
            CloseHandle(read.hEvent);
        if (write.hEvent)
            CloseHandle(write.hEvent);
    }
};

namespace {

QString LostText(const QString &name, const char *call, DWORD error)
{
    return QStringLiteral("lost %1: %2: %3").arg(name, QLatin1String(call), Win32ErrorText(error));
}

} // namespace

SerialChannel::~SerialChannel()
{
    delete m_win;
}

std::unique_ptr<SerialChannel> SerialChannel::Open(const QString &device,
                                                   const SerialSettings &settings, QString *error)
{
    LineSettings line;
    line.port = device;
    line.baud = settings.baud;
    line.dataBits = settings.dataBits;
    line.parity = settings.parity;
    line.stopBits = settings.stopBits;
    std::unique_ptr<SerialChannel> channel(new SerialChannel);
    channel->m_win = new Win32Port;
    Win32Port *w = channel->m_win;
    w->name = Win32PortName(device);
    w->port = OpenComPort(line, error);
    if (w->port == INVALID_HANDLE_VALUE)
        return nullptr;
    w->read.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    w->write.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SerialChannel *self = channel.get();
    w->readDone = new QWinEventNotifier(w->read.hEvent);
    w->writeDone = new QWinEventNotifier(w->write.hEvent);
    w->writeDone->setEnabled(false);
    QObject::connect(w->readDone, &QWinEventNotifier::activated, self, [self] { self->ReadOn(); });
    QObject::connect(w->writeDone, &QWinEventNotifier::activated, self,
                     [self] { self->WriteOn(); });
    self->ReadOn();
    return channel;
}

void SerialChannel::ReadOn()
{
    Win32Port *w = m_win;
    DWORD got = 0;
    if (w->readPending) {
        if (!GetOverlappedResult(w->port, &w->read, &got, FALSE)) {
            const DWORD error = GetLastError();
            if (error == ERROR_IO_INCOMPLETE)
                return;
            w->readPending = false;
            w->readDone->setEnabled(false);
            if (onLost)
                onLost(LostText(w->name, "ReadFile", error));
            return;
        }
        w->readPending = false;
        Deliver(QByteArray(w->buffer, static_cast<int>(got)));
    }
    // Reads that end at once took what the port held; the next one stays pending, and its
    // event brings this back. The count only bounds a driver that keeps ending reads at once.
    for (int i = 0; i < 64; ++i) {
        if (ReadFile(w->port, w->buffer, sizeof w->buffer, &got, &w->read)) {
            if (GetOverlappedResult(w->port, &w->read, &got, FALSE))
                Deliver(QByteArray(w->buffer, static_cast<int>(got)));
            continue;
        }
        const DWORD error = GetLastError();
        if (error == ERROR_IO_PENDING) {
            w->readPending = true;
            return;
        }
        w->readDone->setEnabled(false);
        if (onLost)
            onLost(LostText(w->name, "ReadFile", error));
        return;
    }
}

void SerialChannel::WriteOn()
{
    Win32Port *w = m_win;
    DWORD written = 0;
    if (w->writePending) {
        if (!GetOverlappedResult(w->port, &w->write, &written, FALSE)) {
            const DWORD error = GetLastError();
            if (error == ERROR_IO_INCOMPLETE)
                return;
            w->writePending = false;
            w->writeDone->setEnabled(false);
            if (onLost)
                onLost(LostText(w->name, "WriteFile", error));
            return;
        }
        w->writePending = false;
    }
    w->writeDone->setEnabled(false);
    if (w->queued.isEmpty())
        return;
    w->writing = w->queued;
    w->queued.clear();
    if (WriteFile(w->port, w->writing.constData(), static_cast<DWORD>(w->writing.size()), nullptr,
                  &w->write))
        return; // taken at once
    const DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
        w->writePending = true;
        w->writeDone->setEnabled(true);
    } else if (onLost) {
        onLost(LostText(w->name, "WriteFile", error));
    }
}

void SerialChannel::Send(const QByteArray &bytes)
{
    if (!m_win || m_win->port == INVALID_HANDLE_VALUE)
        return;
    m_win->queued += bytes;
    if (!m_win->writePending)
        WriteOn();
}

#endif // _WIN32
