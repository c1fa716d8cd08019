// dvp ports: the serial ports present, the first thing to type after plugging in an adapter.

#include "host/cli/console.h"
#include "host/cli/help_text.h"
#include "host/commands.h"
#include "host/ports/ports.h"

#include <QCommandLineParser>
#include <QJsonArray>
#include <QJsonDocument>
#include <cstdio>

namespace {

QString Description()
{
#ifdef _WIN32
    return QStringLiteral(
        "Lists the COM ports present, one a line: the name dvp poll --port takes and the "
        "device behind it, from the registry (HARDWARE\\DEVICEMAP\\SERIALCOMM) and the DOS "
        "device names. A USB adapter's COM number is the one that appears when it is plugged "
        "in.\n\n"
        "Exit codes: 0 (also when there is none); 2 a usage error.");
#else
    return QStringLiteral(
        "Lists the serial ports present, one a line: the device dvp poll --port takes, its "
        "/dev/serial/by-id/ name (stable across replugging and renumbering, the one to put in "
        "a service's configuration), the USB vendor:product and serial number where known, and "
        "the driver's description. Pseudo-terminals (dvp sim --pty) are not serial ports and "
        "are not listed.\n\n"
        "Exit codes: 0 (also when there is none); 2 a usage error.");
#endif
}

QByteArray Json(const QList<SerialPortEntry> &ports)
{
    QJsonArray list;
    for (const SerialPortEntry &port : ports)
        list.append(PortJson(port));
    QJsonObject o;
    o.insert(QStringLiteral("ports"), list);
    return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}

QString Text(const QList<SerialPortEntry> &ports)
{
    if (ports.isEmpty())
        return QStringLiteral("no serial ports present\n");
    QString text;
    for (const SerialPortEntry &port : ports)
        text += PortLine(port) + QLatin1Char('\n');
    return text;
}

} // namespace

int RunPorts(const QStringList &args)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(Description());
    parser.addHelpOption();
    parser.addOption({ QStringLiteral("json"),
                       QStringLiteral("one JSON object: {\"ports\": [{\"name\", \"device\", "
                                      "\"byId\", \"vendorId\", \"productId\", \"serialNumber\", "
                                      "\"description\", \"manufacturer\"}]}, unknown fields "
                                      "left out; an empty list when there is none") });
    int exitCode = 0;
    if (!ParseSubcommand(parser, args, false, &exitCode))
        return exitCode;
    const QList<SerialPortEntry> ports = ListSerialPorts();
    if (parser.isSet(QStringLiteral("json")))
        std::fputs(Json(ports).constData(), stdout);
    else
        std::fputs(Text(ports).toUtf8().constData(), stdout);
    return 0;
}
