#include "host/line/line.h"

#include "host/line/serial_line.h"
#include "host/line/tcp_line.h"

#include <QIODevice>
#include <algorithm>

namespace {

// Slice of every wait, so that an interrupt is seen in time.
constexpr int kWaitSliceMs = 100;

} // namespace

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

bool Line::WaitForInput(QDeadlineTimer deadline)
{
    QIODevice *device = Device();
    if (!device || !device->isOpen()) {
        MarkLost();
        return false;
    }
    for (;;) {
        if (m_interrupt && m_interrupt->load())
            return false;
        const qint64 left = deadline.remainingTime();
        if (left == 0)
            return false;
        const int slice
            = left < 0 ? kWaitSliceMs : static_cast<int>(std::min<qint64>(left, kWaitSliceMs));
        if (device->waitForReadyRead(slice))
            return true;
        if (DeviceFailed()) {
            MarkLost();
            return false;
        }
    }
}

int Line::DiscardInput()
{
    QIODevice *device = Device();
    if (!device || !device->isOpen())
        return 0;
    int discarded = 0;
    // What the device already buffered, then whatever the system has waiting.
    do {
        discarded += device->readAll().size();
    } while (device->waitForReadyRead(0));
    if (DeviceFailed())
        MarkLost();
    m_staleTotal += discarded;
    return discarded;
}

bool Line::Write(const QByteArray &chars, QDeadlineTimer deadline)
{
    QIODevice *device = Device();
    if (!device || !device->isOpen()) {
        MarkLost();
        return false;
    }
    if (device->write(chars) != chars.size()) {
        MarkLost();
        return false;
    }
    while (device->bytesToWrite() > 0) {
        if (m_interrupt && m_interrupt->load())
            return false;
        const qint64 left = deadline.remainingTime();
        if (left == 0)
            break;
        const int slice
            = left < 0 ? kWaitSliceMs : static_cast<int>(std::min<qint64>(left, kWaitSliceMs));
        if (!device->waitForBytesWritten(slice) && DeviceFailed()) {
            MarkLost();
            return false;
        }
    }
    if (device->bytesToWrite() > 0) {
        m_error = QStringLiteral("%1: the request did not go out in time").arg(m_settings.port);
        return false;
    }
    return true;
}

QByteArray Line::Read(int length, QDeadlineTimer deadline, bool *timedOut)
{
    QByteArray answer;
    if (timedOut)
        *timedOut = false;
    if (length <= 0)
        return answer;
    QIODevice *device = Device();
    for (;;) {
        if (device && device->isOpen() && device->bytesAvailable() > 0) {
            // Take at most up to the end of the answer or its LF; what follows stays for the
            // stale discard before the next request.
            const QByteArray ahead = device->peek(length - answer.size());
            const int lf = ahead.indexOf('\n');
            answer += device->read(lf >= 0 ? lf + 1 : ahead.size());
            if (answer.size() >= length || lf >= 0)
                return answer;
            continue;
        }
        if (!WaitForInput(deadline)) {
            if (timedOut)
                *timedOut = !m_lost;
            return answer;
        }
    }
}

bool Line::DropEcho(const QByteArray &sent, QDeadlineTimer deadline, QByteArray *echo)
{
    QByteArray got;
    QIODevice *device = Device();
    while (got.size() < sent.size()) {
        if (device && device->isOpen() && device->bytesAvailable() > 0) {
            got += device->read(sent.size() - got.size());
            continue;
        }
        if (!WaitForInput(deadline))
            break;
    }
    if (echo)
        *echo = got;
    return got == sent;
}

int Line::Drain(QDeadlineTimer deadline)
{
    QIODevice *device = Device();
    int drained = 0;
    for (;;) {
        if (device && device->isOpen() && device->bytesAvailable() > 0) {
            const QByteArray chunk = device->readAll();
            drained += chunk.size();
            if (chunk.contains('\n'))
                break;
            continue;
        }
        if (!WaitForInput(deadline))
            break;
    }
    m_staleTotal += drained;
    return drained;
}

LineExchange Line::Exchange(const QByteArray &request, int replyLength, int timeoutMs)
{
    LineExchange x;
    x.staleDiscarded = DiscardInput();
    if (m_lost) {
        x.lost = true;
        return x;
    }
    // The answer's deadline runs from the end of sending; sending itself gets its wire time
    // and the same margin.
    if (!Write(request, QDeadlineTimer(timeoutMs + 2000))) {
        x.lost = m_lost;
        x.timedOut = !m_lost;
        return x;
    }
    QDeadlineTimer deadline(timeoutMs);
    if (m_settings.localEcho) {
        x.echoMismatch = !DropEcho(request, deadline, &x.echo);
        if (m_lost) {
            x.lost = true;
            return x;
        }
        if (x.echoMismatch) {
            // A collision on the bus: what came back is handed on with whatever follows, so the
            // driver refuses it as the failed answer it is.
            x.answer = x.echo + Read(replyLength, deadline, &x.timedOut);
            x.lost = m_lost;
            return x;
        }
    }
    x.answer = Read(replyLength, deadline, &x.timedOut);
    x.lost = m_lost;
    return x;
}

std::unique_ptr<Line> Line::Create(const LineSettings &settings)
{
    if (settings.IsTcp())
        return std::make_unique<TcpLine>(settings);
    return std::make_unique<SerialLine>(settings);
}
