#include "host/sim/sim_channel.h"

// The simulator on a serial port through QSerialPort (Linux); Windows has its own channel.

#include <QFileInfo>
#include <QSerialPort>
#include <QTimer>

#ifdef Q_OS_UNIX
#include <poll.h>
#endif

SerialChannel::~SerialChannel()
{
    delete m_port;
}

std::unique_ptr<SerialChannel> SerialChannel::Open(const QString &device,
                                                   const SerialSettings &settings, QString *error)
{
    std::unique_ptr<SerialChannel> channel(new SerialChannel);
    auto *port = new QSerialPort(device);
    channel->m_port = port;
    if (!port->open(QIODevice::ReadWrite)) {
        *error = QStringLiteral("cannot open %1: %2").arg(device, port->errorString());
        return nullptr;
    }
    const QSerialPort::Parity parity = settings.parity == 'N' ? QSerialPort::NoParity
        : settings.parity == 'O'                              ? QSerialPort::OddParity
                                                              : QSerialPort::EvenParity;
    const struct
    {
        const char *what;
        bool done;
    } steps[] = {
        { "baud rate", port->setBaudRate(settings.baud) },
        { "data bits", port->setDataBits(static_cast<QSerialPort::DataBits>(settings.dataBits)) },
        { "parity", port->setParity(parity) },
        { "stop bits",
          port->setStopBits(settings.stopBits == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop) },
        { "flow control", port->setFlowControl(QSerialPort::NoFlowControl) },
    };
    // A pseudo-terminal has no line: Linux keeps it at 8 data bits and no parity whatever is
    // asked, so only a real port must take every setting.
    const bool pseudoTerminal
        = QFileInfo(device).canonicalFilePath().startsWith(QLatin1String("/dev/pts/"));
    for (const auto &step : steps) {
        if (!step.done && !pseudoTerminal) {
            *error = QStringLiteral("cannot set the %1 of %2: %3")
                         .arg(QLatin1String(step.what), device, port->errorString());
            return nullptr;
        }
    }
    SerialChannel *self = channel.get();
    QObject::connect(port, &QSerialPort::readyRead, self,
                     [self, port] { self->Deliver(port->readAll()); });
    // An unplugged adapter: the simulator cannot serve it any more.
    QObject::connect(port, &QSerialPort::errorOccurred, self,
                     [self, port, device](QSerialPort::SerialPortError code) {
                         if (code == QSerialPort::ResourceError && self->onLost)
                             self->onLost(
                                 QStringLiteral("lost %1: %2").arg(device, port->errorString()));
                     });
#ifdef Q_OS_UNIX
    // A device that hung up (an adapter unplugged, the other end of a pty closed) reads as
    // empty for ever without an error from QSerialPort, so it is looked at twice a second.
    auto *hangUpCheck = new QTimer(self);
    QObject::connect(hangUpCheck, &QTimer::timeout, self, [self, port, device, hangUpCheck] {
        pollfd p { int(port->handle()), POLLIN, 0 };
        if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0 && self->onLost) {
            hangUpCheck->stop();
            self->onLost(QStringLiteral("lost %1: the device hung up").arg(device));
        }
    });
    hangUpCheck->start(500);
#endif
    return channel;
}

void SerialChannel::Send(const QByteArray &bytes)
{
    m_port->write(bytes);
}
