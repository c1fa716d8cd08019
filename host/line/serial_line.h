#ifndef DVP_HOST_LINE_SERIAL_LINE_H
#define DVP_HOST_LINE_SERIAL_LINE_H

// A serial port (USB RS-485 adapter, on-board port, pseudo-terminal) through QSerialPort, and
// the claim on the device it opens.

#include "host/line/line.h"

#include <QSerialPort>

// One program per serial device, whatever name each one uses for it.
//
// A device has many names (/dev/serial/by-id/usb-FTDI_..., /dev/ttyUSB0, a link of one's own)
// and QSerialPort takes its lock file (LCK..NAME in /var/lock, as UUCP tools do) on the name it
// is given. So dvp opens the device itself, the name behind every link, and the lock is the same
// whichever name was typed; on top of that the open is made exclusive (TIOCEXCL), which keeps
// out other programs that take no lock (root excepted). When the device is taken, the lock file
// or /proc says who has it.

// The device behind a name: links resolved ("/dev/serial/by-id/usb-..." is "/dev/ttyUSB0").
// The name itself when it does not exist.
QString DeviceBehind(const QString &name);

// Who holds the device, in words: "dvp (pid 4242)", from its lock file (a living holder) or
// else from the processes that have it open (/proc), this process left out. Empty when neither
// tells.
QString DeviceHolder(const QString &device);

// The line for a device another program has: "busy: /dev/ttyUSB0 is held by dvp (pid 4242)",
// or without a known holder "busy: /dev/ttyUSB0 is open in another program".
QString BusyText(const QString &device);

// Makes an open serial port exclusive: a further open(2) of it fails with EBUSY (except for
// root) until this one is closed. False with *error where the system refuses it; true where it
// has no such mode (Windows opens a port exclusively anyway).
bool MakeExclusive(QSerialPort &port, QString *error);

// Sets the port's baud rate and, unless baudOnly (a pseudo-terminal, which keeps 8N1 and
// refuses the rest), its data bits, parity ('N', 'E', 'O') and stop bits; no flow control.
// False at the first setting the port refuses (its errorString() says why).
bool ApplyFrameFormat(QSerialPort &port, int baud, int dataBits, char parity, int stopBits,
                      bool baudOnly);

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
