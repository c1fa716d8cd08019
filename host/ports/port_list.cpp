#include "host/ports/ports.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

QMap<QString, QString> LinksByDevice(const QString &directory)
{
    QMap<QString, QString> links;
    const QDir dir(directory);
    const QFileInfoList entries
        = dir.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &entry : entries) {
        if (!entry.isSymLink())
            continue;
        const QString device = entry.canonicalFilePath();
        // The first name in order where several lead to one device (usb-... and pci-...).
        if (!device.isEmpty() && !links.contains(device))
            links.insert(device, entry.absoluteFilePath());
    }
    return links;
}

bool PortNameLess(const QString &a, const QString &b)
{
    static const QRegularExpression trailing(QStringLiteral("^(.*?)([0-9]+)$"));
    const QRegularExpressionMatch ma = trailing.match(a);
    const QRegularExpressionMatch mb = trailing.match(b);
    if (ma.hasMatch() && mb.hasMatch() && ma.captured(1) == mb.captured(1))
        return ma.captured(2).toLongLong() < mb.captured(2).toLongLong();
    return a < b;
}

namespace {

QString Hex4(int value)
{
    return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0'));
}

bool HasUsb(const SerialPortEntry &port)
{
    return port.vendorId >= 0 && port.productId >= 0;
}

} // namespace

QString PortLine(const SerialPortEntry &port)
{
    QStringList parts { port.name };
    if (!port.device.isEmpty() && port.device != port.name)
        parts << QStringLiteral("device %1").arg(port.device);
    if (!port.byId.isEmpty())
        parts << QStringLiteral("by-id %1").arg(port.byId);
    if (HasUsb(port))
        parts << QStringLiteral("usb %1:%2").arg(Hex4(port.vendorId), Hex4(port.productId));
    if (!port.serialNumber.isEmpty())
        parts << QStringLiteral("serial %1").arg(port.serialNumber);
    QString about = port.description;
    if (!port.manufacturer.isEmpty())
        about
            += about.isEmpty() ? port.manufacturer : QStringLiteral(" (%1)").arg(port.manufacturer);
    if (!about.isEmpty())
        parts << about;
    return parts.join(QStringLiteral("  "));
}

QJsonObject PortJson(const SerialPortEntry &port)
{
    QJsonObject o;
    o.insert(QStringLiteral("name"), port.name);
    const auto insertKnown = [&o](const char *key, const QString &value) {
        if (!value.isEmpty())
            o.insert(QLatin1String(key), value);
    };
    insertKnown("device", port.device);
    insertKnown("byId", port.byId);
    insertKnown("description", port.description);
    insertKnown("manufacturer", port.manufacturer);
    insertKnown("serialNumber", port.serialNumber);
    if (HasUsb(port)) {
        o.insert(QStringLiteral("vendorId"), Hex4(port.vendorId));
        o.insert(QStringLiteral("productId"), Hex4(port.productId));
    }
    return o;
}
