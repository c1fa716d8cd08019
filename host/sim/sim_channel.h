#ifndef DVP_HOST_SIM_SIM_CHANNEL_H
#define DVP_HOST_SIM_SIM_CHANNEL_H

// The simulator's ends of a line: a pseudo-terminal master, a serial port, or one connection
// of a TCP server in the transparent mode of a serial device server (the raw Modbus ASCII
// characters, no Modbus TCP header). Each hands over what arrives and sends what it is given;
// none of them waits.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

class QSerialPort;
class QSocketNotifier;
class QTcpServer;
class QTcpSocket;

class SimChannel : public QObject
{
public:
    std::function<void(const QByteArray &)> onReceived;
    // The line went away for good (an unplugged adapter), with the system's reason.
    std::function<void(const QString &)> onLost;

    virtual void Send(const QByteArray &bytes) = 0;

protected:
    void Deliver(const QByteArray &bytes)
    {
        if (onReceived && !bytes.isEmpty())
            onReceived(bytes);
    }
};

#ifdef Q_OS_UNIX
// A pseudo-terminal pair in raw mode. The simulator keeps a slave descriptor open of its own,
// so the master sees no hang-up while the poller closes and reopens the device.
class PtyChannel : public SimChannel
{
public:
    ~PtyChannel() override;

    // The open pair, or none with `error` set to the system's reason.
    static std::unique_ptr<PtyChannel> Open(QString *error);

    QString SlavePath() const { return m_slavePath; }
    void Send(const QByteArray &bytes) override;

    // Hears only while the host has set the terminal to `baud` (the pseudo-terminal keeps the
    // rate a program sets, while it carries every character whatever the rate): what arrives at
    // any other rate is dropped unheard, as a PLC at another speed makes nothing of it. 0, the
    // default, hears at every rate.
    void RequireBaud(int baud) { m_requiredBaud = baud; }
    // The rate the host set, in bits per second; 0 when unknown.
    int HostBaud() const;

private:
    PtyChannel() = default;
    void ReadAvailable();
    void WritePending();

    int m_requiredBaud = 0;

    int m_master = -1;
    int m_slave = -1;
    QString m_slavePath;
    QByteArray m_pending; // what the terminal did not take yet
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
};
#endif

struct SerialSettings
{
    qint32 baud = 9600;
    int dataBits = 7;
    char parity = 'E'; // 'N', 'E' or 'O'
    int stopBits = 1;
};

class SerialChannel : public SimChannel
{
public:
    ~SerialChannel() override;
    static std::unique_ptr<SerialChannel> Open(const QString &device,
                                               const SerialSettings &settings, QString *error);
    void Send(const QByteArray &bytes) override;

private:
    SerialChannel() = default;
#ifdef Q_OS_WIN
    // The COM port through the Win32 communications API (win_serial_channel.cpp): the read
    // that ended handed on and the next one started, the next queued write started.
    struct Win32Port;
    void ReadOn();
    void WriteOn();
    Win32Port *m_win = nullptr;
#else
    QSerialPort *m_port = nullptr;
#endif
};

// One accepted connection; deleted when the peer goes away.
class TcpChannel : public SimChannel
{
public:
    explicit TcpChannel(QTcpSocket *socket);
    void Send(const QByteArray &bytes) override;

private:
    QTcpSocket *m_socket;
};

// Listens on HOST:PORT and makes a TcpChannel of every connection, handed to `onConnection`.
class TcpListener : public QObject
{
public:
    std::function<void(TcpChannel *)> onConnection;

    // Port 0 picks a free port; Address() tells which.
    bool Listen(const QString &host, quint16 port, QString *error);
    QString Address() const;

private:
    QTcpServer *m_server = nullptr;
};

#endif // DVP_HOST_SIM_SIM_CHANNEL_H
