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
    // Zero on a pseudo-terminal, which passes characters without their wire time.
    qint64 CharacterNs() const override;
    void FlushOut() override;
    QIODevice *Device() const override;
    bool DeviceFailed() const override;
    QString DeviceError() const override;

private:
    std::unique_ptr<QSerialPort> m_port;
    // A pseudo-terminal named by its number (/dev/pts/N, not through a link) was opened once:
    // once it is gone, that number is free for any other program's terminal.
    bool m_numberedPtyOpened = false;
    bool m_timed = false; // characters take their time at the baud rate (not a pty)
};

#endif // DVP_HOST_LINE_SERIAL_LINE_H
