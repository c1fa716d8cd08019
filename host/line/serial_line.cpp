#include "host/line/serial_line.h"

#include <QFileInfo>
#include <cerrno>
#include <cstring>

namespace {

QSerialPort::Parity ParityOf(char parity)
{
    switch (parity) {
    case 'N':
        return QSerialPort::NoParity;
    case 'O':
        return QSerialPort::OddParity;
    default:
        return QSerialPort::EvenParity;
    }
}

// The system's reason for a failed open; QSerialPort's own texts are vague ("No such file or
// directory" survives, a busy port becomes "Permission denied" or "Device or resource busy").
QString OpenFailure(const QSerialPort &port, const QString &device)
{
    QString reason = port.errorString();
    QString hint;
    switch (port.error()) {
    case QSerialPort::DeviceNotFoundError:
        reason = QStringLiteral("no such device");
        hint = QStringLiteral(" (USB adapters are renumbered when replugged: their stable names "
                              "are under /dev/serial/by-id/)");
        break;
    case QSerialPort::PermissionError:
        if (QFileInfo(device).isReadable() && QFileInfo(device).isWritable())
            reason = QStringLiteral("busy (another program has it open)");
        else
            hint = QStringLiteral(" (is the user in the dialout group?)");
        break;
    default:
        if (QFileInfo(device).isFile())
            reason = QStringLiteral("not a serial device (%1)").arg(reason);
        break;
    }
    return QStringLiteral("%1: cannot open: %2%3").arg(device, reason, hint);
}

} // namespace

SerialLine::SerialLine(const LineSettings &settings)
    : Line(settings)
{
}

bool SerialLine::Open()
{
    if (m_numberedPtyOpened) {
        // Reopening it could write requests into an unrelated terminal or another simulator.
        SetError(QStringLiteral("%1: the pseudo-terminal is gone and its number may be another "
                                "program's now; not reopened (dvp sim --link PATH gives a name "
                                "to reconnect through)")
                     .arg(m_settings.port));
        return false;
    }
    m_port = std::make_unique<QSerialPort>();
    m_port->setPortName(m_settings.port);
    if (!m_port->open(QIODevice::ReadWrite)) {
        SetError(OpenFailure(*m_port, m_settings.port));
        m_port.reset();
        return false;
    }
    // A pseudo-terminal carries characters only: Linux keeps its framing at 8N1 and refuses
    // other data bits and parity, which mean nothing there.
    const bool pty
        = QFileInfo(m_settings.port).canonicalFilePath().startsWith(QLatin1String("/dev/pts/"));
    const bool numbered = pty && !QFileInfo(m_settings.port).isSymLink();
    const bool set = m_port->setBaudRate(m_settings.baud)
        && (pty || m_port->setDataBits(static_cast<QSerialPort::DataBits>(m_settings.dataBits)))
        && (pty || m_port->setParity(ParityOf(m_settings.parity)))
        && (pty
            || m_port->setStopBits(m_settings.stopBits == 2 ? QSerialPort::TwoStop
                                                            : QSerialPort::OneStop))
        && m_port->setFlowControl(QSerialPort::NoFlowControl);
    if (!set) {
        SetError(QStringLiteral("%1: cannot set %2: %3")
                     .arg(m_settings.port, m_settings.Describe().section(QLatin1Char(' '), 1),
                          m_port->errorString()));
        m_port.reset();
        return false;
    }
    m_port->clear(QSerialPort::AllDirections);
    m_port->clearError();
    m_numberedPtyOpened = numbered;
    m_timed = !pty;
    return true;
}

qint64 SerialLine::CharacterNs() const
{
    return m_timed ? FramedCharacterNs() : 0;
}

void SerialLine::FlushOut()
{
    if (m_port)
        m_port->flush();
}

QIODevice *SerialLine::Device() const
{
    return m_port.get();
}

bool SerialLine::DeviceFailed() const
{
    if (!m_port || !m_port->isOpen())
        return true;
    switch (m_port->error()) {
    case QSerialPort::NoError:
    case QSerialPort::TimeoutError:
        return false;
    default:
        return true;
    }
}

QString SerialLine::DeviceError() const
{
    if (!m_port)
        return QStringLiteral("%1: closed").arg(m_settings.port);
    return QStringLiteral("%1: the device failed or went away (%2)")
        .arg(m_settings.port, m_port->errorString());
}
