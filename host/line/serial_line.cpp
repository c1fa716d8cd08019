#include "host/line/serial_line.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QStandardPaths>
#include <QStringList>
#include <cerrno>
#include <cstring>

#ifdef Q_OS_UNIX
#include <sys/ioctl.h>
#include <unistd.h>
#endif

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
        // Readable and writable, yet refused: its lock is taken or another program opened it
        // exclusively.
        if (QFileInfo(device).isReadable() && QFileInfo(device).isWritable())
            reason = BusyText(DeviceBehind(device));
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

bool ApplyFrameFormat(QSerialPort &port, int baud, int dataBits, char parity, int stopBits,
                      bool baudOnly)
{
    return port.setBaudRate(baud)
        && (baudOnly || port.setDataBits(static_cast<QSerialPort::DataBits>(dataBits)))
        && (baudOnly || port.setParity(ParityOf(parity)))
        && (baudOnly
            || port.setStopBits(stopBits == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop))
        && port.setFlowControl(QSerialPort::NoFlowControl);
}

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
    // The device itself, so that its lock is the same under any of its names.
    m_port->setPortName(DeviceBehind(m_settings.port));
    if (!m_port->open(QIODevice::ReadWrite)) {
        SetError(OpenFailure(*m_port, m_settings.port));
        m_port.reset();
        return false;
    }
    QString exclusiveError;
    if (!MakeExclusive(*m_port, &exclusiveError)) {
        SetError(QStringLiteral("%1: cannot open it exclusively: %2")
                     .arg(m_settings.port, exclusiveError));
        m_port.reset();
        return false;
    }
    // A pseudo-terminal carries characters only: Linux keeps its framing at 8N1 and refuses
    // other data bits and parity, which mean nothing there.
    const bool pty
        = QFileInfo(m_settings.port).canonicalFilePath().startsWith(QLatin1String("/dev/pts/"));
    const bool numbered = pty && !QFileInfo(m_settings.port).isSymLink();
    const bool set = ApplyFrameFormat(*m_port, m_settings.baud, m_settings.dataBits,
                                      m_settings.parity, m_settings.stopBits, pty);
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

// The device lock.

namespace {

// The lock file QSerialPort takes for a device opened under `device`: the first of the UUCP lock
// directories that exists, "LCK.." and the name below /dev with '/' as '_' ("LCK..pts_4").
QString LockFilePath(const QString &device)
{
    QString name = device;
    if (name.startsWith(QLatin1String("/dev/")))
        name = name.mid(5);
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    const QString file = QStringLiteral("/LCK..") + name;
    const QStringList directories {
        QStringLiteral("/var/lock"), QStringLiteral("/etc/locks"),
        QStringLiteral("/var/spool/locks"), QStringLiteral("/var/spool/uucp"),
        QStandardPaths::writableLocation(QStandardPaths::TempLocation)
    };
    for (const QString &directory : directories) {
        const QFileInfo info(directory);
        if (info.isReadable() && (QFile::exists(directory + file) || info.isWritable()))
            return directory + file;
    }
    return QString();
}

QString ProcessName(qint64 pid)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!comm.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLocal8Bit(comm.readAll()).trimmed();
}

bool ProcessAlive(qint64 pid)
{
    return pid > 0 && QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid));
}

// The holder that the lock file names, if it still runs.
QString HolderFromLockFile(const QString &device)
{
    const QString path = LockFilePath(device);
    if (path.isEmpty() || !QFile::exists(path))
        return QString();
    qint64 pid = 0;
    QString host;
    QString app;
    QLockFile lock(path);
    if (!lock.getLockInfo(&pid, &host, &app)) {
        // A UUCP lock of another tool: the pid alone, in ASCII.
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            pid = QString::fromLatin1(file.readLine()).trimmed().toLongLong();
    }
    if (!ProcessAlive(pid) || pid == QCoreApplication::applicationPid())
        return QString();
    if (app.isEmpty())
        app = ProcessName(pid);
    return QStringLiteral("%1 (pid %2)")
        .arg(app.isEmpty() ? QStringLiteral("a program") : app)
        .arg(pid);
}

// The first other process with the device open, from /proc/PID/fd.
QString HolderFromProc(const QString &device)
{
    const qint64 self = QCoreApplication::applicationPid();
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : pids) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric || pid == self)
            continue;
        const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
        for (const QFileInfo &fd : fds.entryInfoList(QDir::System | QDir::NoDotAndDotDot)) {
            if (fd.symLinkTarget() == device)
                return QStringLiteral("%1 (pid %2)").arg(ProcessName(pid)).arg(pid);
        }
    }
    return QString();
}

} // namespace

QString DeviceBehind(const QString &name)
{
    const QString canonical = QFileInfo(name).canonicalFilePath();
    return canonical.isEmpty() ? name : canonical;
}

QString DeviceHolder(const QString &device)
{
    const QString fromLock = HolderFromLockFile(device);
    return fromLock.isEmpty() ? HolderFromProc(device) : fromLock;
}

QString BusyText(const QString &device)
{
    const QString holder = DeviceHolder(device);
    if (holder.isEmpty())
        return QStringLiteral("busy: %1 is open in another program").arg(device);
    return QStringLiteral("busy: %1 is held by %2").arg(device, holder);
}

bool MakeExclusive(QSerialPort &port, QString *error)
{
#if defined(Q_OS_UNIX) && defined(TIOCEXCL)
    if (::ioctl(static_cast<int>(port.handle()), TIOCEXCL) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
#else
    Q_UNUSED(port);
    Q_UNUSED(error);
#endif
    return true;
}
