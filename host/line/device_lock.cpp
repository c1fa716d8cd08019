#include "host/line/device_lock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSerialPort>
#include <QStandardPaths>
#include <QStringList>
#include <cerrno>
#include <cstring>

#ifdef Q_OS_UNIX
#include <sys/ioctl.h>
#include <unistd.h>
#endif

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
