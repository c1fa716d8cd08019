// The serial ports of a Linux machine, through Qt SerialPort; Windows has win_ports.cpp.
#ifndef _WIN32

#include "host/ports/ports.h"

#include <QSerialPortInfo>
#include <algorithm>

QList<SerialPortEntry> ListSerialPorts()
{
    const QMap<QString, QString> links = LinksByDevice(QStringLiteral("/dev/serial/by-id"));
    QList<SerialPortEntry> ports;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        SerialPortEntry port;
        port.name = info.systemLocation();
        port.device = port.name;
        port.byId = links.value(port.name);
        port.description = info.description();
        port.manufacturer = info.manufacturer();
        port.serialNumber = info.serialNumber();
        if (info.hasVendorIdentifier() && info.hasProductIdentifier()) {
            port.vendorId = info.vendorIdentifier();
            port.productId = info.productIdentifier();
        }
        ports << port;
    }
    std::sort(ports.begin(), ports.end(), [](const SerialPortEntry &a, const SerialPortEntry &b) {
        return PortNameLess(a.name, b.name);
    });
    return ports;
}

#endif // _WIN32
