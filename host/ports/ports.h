#ifndef DVP_HOST_PORTS_PORTS_H
#define DVP_HOST_PORTS_PORTS_H

// host/ports/ holds dvp ports and the list of serial ports it prints, which the Windows line also
// names when a COM port does not exist. The list comes from QSerialPortInfo and
// /dev/serial/by-id/ on Linux (serial_ports.cpp), from the registry's SERIALCOMM key and
// QueryDosDeviceW on Windows (win_ports.cpp).

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>

// One serial port as the system knows it.
struct SerialPortEntry
{
    QString name; // what --port takes: "/dev/ttyUSB0", "COM5"
    QString device; // Windows: the device behind the COM name ("\Device\Serial4"); Linux: name
    QString byId; // Linux: the /dev/serial/by-id/ link to it, the name that survives replugging
    QString description;
    QString manufacturer;
    QString serialNumber;
    int vendorId = -1; // USB vendor and product, -1 where unknown
    int productId = -1;
};

// The serial ports present, in the system's order of names (COM2 before COM10).
QList<SerialPortEntry> ListSerialPorts();

// The links in `directory` (normally /dev/serial/by-id) by the device each resolves to:
// "/dev/ttyUSB0" -> "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0". Links that
// resolve to nothing are left out; a missing directory gives none.
QMap<QString, QString> LinksByDevice(const QString &directory);

// "COM2" before "COM10", "/dev/ttyS2" before "/dev/ttyS10": names compared with their numbers
// as numbers.
bool PortNameLess(const QString &a, const QString &b);

// One line of `dvp ports`: the name, then what is known ("/dev/ttyUSB0  by-id
// /dev/serial/by-id/usb-...  usb 0403:6001  serial A50285BI  FT232R USB UART (FTDI)").
QString PortLine(const SerialPortEntry &port);
// The entry for --json; unknown fields are left out.
QJsonObject PortJson(const SerialPortEntry &port);

#endif // DVP_HOST_PORTS_PORTS_H
