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
    // A pseudo-terminal named by its number (/dev/pts/N, not through a link) was opened once:
    // once it is gone, that number is free for any other program's terminal.
    bool m_numberedPtyOpened = false;
};

#endif // DVP_HOST_LINE_SERIAL_LINE_H
