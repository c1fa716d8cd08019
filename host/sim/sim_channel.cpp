#include "host/sim/sim_channel.h"

#include <QHostAddress>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#endif

#ifdef Q_OS_UNIX

namespace {

// Output a reader never takes is dropped past this, so a closed poller cannot grow memory.
constexpr int kMaxPendingOutput = 1 << 20;

// The bits per second of a termios speed code.
int SpeedBaud(speed_t speed)
{
    struct Rate
    {
        speed_t code;
        int baud;
    };
    static const Rate rates[] = {
        { B300, 300 },       { B600, 600 },       { B1200, 1200 },     { B2400, 2400 },
        { B4800, 4800 },     { B9600, 9600 },     { B19200, 19200 },   { B38400, 38400 },
        { B57600, 57600 },   { B115200, 115200 }, { B230400, 230400 }, { B460800, 460800 },
        { B921600, 921600 },
    };
    for (const Rate &r : rates)
        if (r.code == speed)
            return r.baud;
    return 0;
}

QString SystemReason()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

PtyChannel::~PtyChannel()
{
    delete m_readNotifier;
    delete m_writeNotifier;
    if (m_slave >= 0)
        ::close(m_slave);
    if (m_master >= 0)
        ::close(m_master);
}

std::unique_ptr<PtyChannel> PtyChannel::Open(QString *error)
{
    std::unique_ptr<PtyChannel> pty(new PtyChannel);
    pty->m_master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (pty->m_master < 0 || ::grantpt(pty->m_master) != 0 || ::unlockpt(pty->m_master) != 0) {
        *error = QStringLiteral("cannot open a pseudo-terminal: ") + SystemReason();
        return nullptr;
    }
    char name[128] = {};
    if (::ptsname_r(pty->m_master, name, sizeof name) != 0) {
        *error = QStringLiteral("cannot name the pseudo-terminal: ") + SystemReason();
        return nullptr;
    }
    pty->m_slavePath = QString::fromLocal8Bit(name);
    pty->m_slave = ::open(name, O_RDWR | O_NOCTTY);
    termios raw {};
    if (pty->m_slave < 0 || ::tcgetattr(pty->m_slave, &raw) != 0) {
        *error = QStringLiteral("cannot open %1: ").arg(pty->m_slavePath) + SystemReason();
        return nullptr;
    }
    // Raw, so CR LF and every other character pass unchanged in both directions.
    ::cfmakeraw(&raw);
    ::tcsetattr(pty->m_slave, TCSANOW, &raw);
    ::fcntl(pty->m_master, F_SETFL, ::fcntl(pty->m_master, F_GETFL) | O_NONBLOCK);
    // Children (a poller started from here) must not hold the pair open behind our back.
    ::fcntl(pty->m_master, F_SETFD, FD_CLOEXEC);
    ::fcntl(pty->m_slave, F_SETFD, FD_CLOEXEC);

    PtyChannel *self = pty.get();
    pty->m_readNotifier = new QSocketNotifier(pty->m_master, QSocketNotifier::Read);
    QObject::connect(pty->m_readNotifier, &QSocketNotifier::activated, self,
                     [self] { self->ReadAvailable(); });
    pty->m_writeNotifier = new QSocketNotifier(pty->m_master, QSocketNotifier::Write);
    pty->m_writeNotifier->setEnabled(false);
    QObject::connect(pty->m_writeNotifier, &QSocketNotifier::activated, self,
                     [self] { self->WritePending(); });
    return pty;
}

void PtyChannel::ReadAvailable()
{
    // One read per wake-up: a poller that sends its next request as soon as the answer is out
    // would otherwise keep this loop busy for ever, and timers and signals would wait.
    char buffer[4096];
    ssize_t n = 0;
    do {
        n = ::read(m_master, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    // EAGAIN: nothing yet. EIO cannot last while our own slave descriptor is open.
    if (n > 0 && (m_requiredBaud == 0 || HostBaud() == m_requiredBaud))
        Deliver(QByteArray(buffer, int(n)));
}

int PtyChannel::HostBaud() const
{
    termios settings {};
    if (::tcgetattr(m_slave, &settings) != 0)
        return 0;
    return SpeedBaud(::cfgetospeed(&settings));
}

void PtyChannel::Send(const QByteArray &bytes)
{
    if (m_pending.size() + bytes.size() > kMaxPendingOutput)
        return;
    m_pending.append(bytes);
    WritePending();
}

void PtyChannel::WritePending()
{
    while (!m_pending.isEmpty()) {
        const ssize_t n = ::write(m_master, m_pending.constData(), size_t(m_pending.size()));
        if (n > 0) {
            m_pending.remove(0, int(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    m_writeNotifier->setEnabled(!m_pending.isEmpty());
}

#endif // Q_OS_UNIX

TcpChannel::TcpChannel(QTcpSocket *socket)
    : m_socket(socket)
{
    socket->setParent(this);
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    QObject::connect(socket, &QTcpSocket::readyRead, this,
                     [this] { Deliver(m_socket->readAll()); });
    QObject::connect(socket, &QTcpSocket::disconnected, this, [this] { deleteLater(); });
}

void TcpChannel::Send(const QByteArray &bytes)
{
    m_socket->write(bytes);
}

bool TcpListener::Listen(const QString &host, quint16 port, QString *error)
{
    m_server = new QTcpServer(this);
    QHostAddress address;
    if (host == QLatin1String("localhost"))
        address = QHostAddress::LocalHost;
    else if (!address.setAddress(host)) {
        *error = QStringLiteral("'%1' is not an IP address").arg(host);
        return false;
    }
    if (!m_server->listen(address, port)) {
        *error = QStringLiteral("cannot listen on %1:%2: %3")
                     .arg(host)
                     .arg(port)
                     .arg(m_server->errorString());
        return false;
    }
    QObject::connect(m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server->nextPendingConnection()) {
            auto *channel = new TcpChannel(socket);
            channel->setParent(this);
            if (onConnection)
                onConnection(channel);
        }
    });
    return true;
}

QString TcpListener::Address() const
{
    const QHostAddress address = m_server->serverAddress();
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
        ? QStringLiteral("[%1]").arg(address.toString())
        : address.toString();
    return QStringLiteral("%1:%2").arg(host).arg(m_server->serverPort());
}
