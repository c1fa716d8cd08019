// host/addr/ holds dvp addr alone; no other folder includes it.

#include "host/commands.h"

#include "host/cli/help_text.h"
#include "host/driver/driver_api.h"
#include "host/items/items.h"
#include "protocol/encoding.h"

#include <QCommandLineParser>
#include <QTextStream>
#include <cstdio>

int RunAddr(const QStringList &args)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Validates a register address as the project editor does and converts it to the element "
        "number, through the driver's own CheckAddrCorrect and AddrStringToInt. X and Y are "
        "octal, the other types decimal.\n\n"
        "Exit codes: 0 valid; 1 refused (the driver's message is printed); 2 a usage error or "
        "no driver."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("type"),
                                 QStringLiteral("X Y M S T C D TV CV 32CV"));
    parser.addPositionalArgument(QStringLiteral("text"),
                                 QStringLiteral("the address as typed, e.g. 17"));
    parser.addOption({ QStringLiteral("count"),
                       QStringLiteral("elements of the variable (default 1)"), QStringLiteral("N"),
                       QStringLiteral("1") });
    parser.addOption({ QStringLiteral("lang"),
                       QStringLiteral("language of the message, en or zh (default en)"),
                       QStringLiteral("LANG"), QStringLiteral("en") });
    parser.addOption({ QStringLiteral("driver"),
                       QStringLiteral("the driver library (default the library beside dvp)"),
                       QStringLiteral("PATH") });
    const QString command = args.value(0);
    const auto usage = [&command](const QString &message) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(command), qPrintable(message));
        return 2;
    };
    if (!parser.parse(args))
        return usage(parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(qPrintable(SubcommandHelp(parser, args.value(0))), stdout);
        return 0;
    }
    const QStringList pos = parser.positionalArguments();
    if (pos.size() != 2)
        return usage(QStringLiteral("expected TYPE TEXT, e.g. dvp addr X 17"));
    bool ok = false;
    const int count = parser.value(QStringLiteral("count")).toInt(&ok);
    if (!ok)
        return usage(
            QStringLiteral("--count %1: not a number").arg(parser.value(QStringLiteral("count"))));
    const QString lang = parser.value(QStringLiteral("lang"));
    if (lang != QLatin1String("en") && lang != QLatin1String("zh"))
        return usage(QStringLiteral("--lang %1: expected en or zh").arg(lang));
    DriverApi api;
    if (!api.Load(parser.value(QStringLiteral("driver"))))
        return usage(api.ErrorString());

    const QString &type = pos.at(0);
    const QString &text = pos.at(1);
    const RegisterType *known = FindRegisterType(type);
    // The editor's address kind: bits 0, words 1; a name outside the ten is checked as a word.
    const int addrType = known && known->kind == RegKind::Bit ? 0 : 1;
    int element = -1;
    const QString message = api.CheckAddrCorrect(type, text, element, count,
                                                 lang == QLatin1String("zh") ? 0 : 1, addrType);
    QTextStream out(stdout);
    if (!message.isEmpty()) {
        out << type << text << ": " << message << "\n";
        return 1;
    }
    element = api.AddrStringToInt(type, text);
    out << type << text << ": element " << element;
    if (count > 1)
        out << ".." << element + count - 1;
    if (known) {
        out << " (" << ElementName(*known, element);
        if (count > 1)
            out << ".." << ElementName(*known, element + count - 1);
        out << ")";
        if (AreaSlot(*known, element) >= 0)
            out << ", Modbus address " << HexText(ModbusAddress(*known, element), 4);
        else
            out << ", outside the PLC's own " << type << " device";
    }
    out << "\n";
    return 0;
}
