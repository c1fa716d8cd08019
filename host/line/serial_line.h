#ifndef DVP_HOST_LINE_SERIAL_LINE_H
#define DVP_HOST_LINE_SERIAL_LINE_H

// A serial port (USB RS-485 adapter, on-board port, pseudo-terminal) through QSerialPort.

#include "host/line/line.h"

#include <QSerialPort>

class SerialLine : public Line
{
public:
    explicit SerialLine(const LineSettings &settings);
    bool Open() override;

protected:
    QIODevice *Device() const override;
    bool DeviceFailed() const override;
    QString DeviceError() const override;

private:
    std::unique_ptr<QSerialPort> m_port;
};

#endif // DVP_HOST_LINE_SERIAL_LINE_H
