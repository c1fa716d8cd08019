#ifndef DVP_HOST_LINE_TCP_LINE_H
#define DVP_HOST_LINE_TCP_LINE_H

// A serial device server in its transparent (raw TCP) mode: the same Modbus ASCII characters as
// on the serial line, no Modbus TCP header. settings.port is "tcp://HOST:PORT".

#include "host/line/line.h"

#include <QTcpSocket>

class TcpLine : public Line
{
public:
    explicit TcpLine(const LineSettings &settings);
    bool Open() override;

    // "tcp://HOST:PORT" split; false for anything else.
    static bool ParseAddress(const QString &port, QString *host, quint16 *number);

protected:
    void FlushOut() override;
    QIODevice *Device() const override;
    bool DeviceFailed() const override;
    QString DeviceError() const override;

private:
    std::unique_ptr<QTcpSocket> m_socket;
};

#endif // DVP_HOST_LINE_TCP_LINE_H
