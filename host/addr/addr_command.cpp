// host/addr/ holds dvp addr alone; no other folder includes it.

#include "host/commands.h"

#include "host/cli/help_text.h"
#include "host/driver/driver_api.h"
#include "host/items/items.h"
#include "protocol/encoding.h"
#include "protocol/modbus_functions.h"

#include <QCommandLineParser>
#include <QRegularExpression>
#include <QTextStream>
#include <cstdio>

namespace {

// "D100:4" as its type ("D"), address text ("100") and count ("4", or *count left as it is).
bool SplitItem(const QString &item, QString *type, QString *text, QString *count)
{
    QString rest = item;
    const int colon = rest.indexOf(QLatin1Char(':'));
    if (colon >= 0) {
        *count = rest.mid(colon + 1);
        rest = rest.left(colon);
    }
    const RegisterType *found = RegisterTypeAtStart(rest);
    if (!found)
        return false;
    *type = QLatin1String(found->name);
    *text = rest.mid(type->size());
    return !text->isEmpty();
}

// The Modbus reference form: 0xxxx coils, 1xxxx discrete inputs, 4xxxx holding registers,
// numbered from 1; six digits where five do not reach.
QString ReferenceText(const RegisterType &type, std::uint16_t address)
{
    const char table = type.readFunction == kReadDiscreteInputs ? '1'
        : type.kind == RegKind::Bit                             ? '0'
                                                                : '4';
    const int number = address + 1;
    return QLatin1Char(table)
        + QStringLiteral("%1").arg(number, number > 9999 ? 5 : 4, 10, QLatin1Char('0'));
}

QString ModbusText(const RegisterType &type, int element)
{
    const std::uint16_t address = ModbusAddress(type, element);
    return QStringLiteral("Modbus address %1 (%2, reference %3)")
        .arg(HexText(address, 4))
        .arg(address)
        .arg(ReferenceText(type, address));
}

QString FunctionCode(std::uint8_t function)
{
    return QStringLiteral("%1").arg(function, 2, 10, QLatin1Char('0'));
}

// The functions the PLC takes for the type; the driver's own first.
QString FunctionsText(const RegisterType &type)
{
    const QString read = QStringLiteral("read with %1").arg(FunctionCode(type.readFunction));
    if (type.writeFunction == 0)
        return read + QStringLiteral(", an input: not written");
    switch (type.kind) {
    case RegKind::Bit:
        return read
            + QStringLiteral(" (or %1), written with %2 (one) or %3 (several)")
                  .arg(FunctionCode(kReadDiscreteInputs), FunctionCode(kWriteSingleCoil),
                       FunctionCode(kWriteMultipleCoils));
    case RegKind::Word:
        return read
            + QStringLiteral(", written with %1 (one) or %2 (several)")
                  .arg(FunctionCode(kWriteSingleRegister), FunctionCode(kWriteMultipleRegisters));
    case RegKind::Counter32:
        return read
            + QStringLiteral(" and written with %1, two registers a counter, high half first")
                  .arg(FunctionCode(kWriteMultipleRegisters));
    }
    return read;
}

// For an octal type (the driver reads "10" as 8) given an 8 or a 9: how the numbers go on.
QString OctalHint(const DriverApi &api, const QString &type, const QString &text)
{
    if (api.AddrStringToInt(type, QStringLiteral("10")) != 8
        || !text.contains(QRegularExpression(QStringLiteral("[89]"))))
        return QString();
    return QStringLiteral(" (%1 is numbered in octal: %2 is followed by %3)")
        .arg(type, type + QLatin1Char('7'), type + QStringLiteral("10"));
}

} // namespace

int RunAddr(const QStringList &args)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Validates a register address as the project editor does and converts it to the element "
        "number, through the driver's own CheckAddrCorrect and AddrStringToInt, and shows the "
        "element's Modbus address (hex, decimal and the 0xxxx/1xxxx/4xxxx reference form) and "
        "the function codes that read and write it. X and Y are octal, the other types "
        "decimal. The address is given as an item, as dvp poll takes it (D100, X17, 32CV200, "
        "D100:4), or as TYPE TEXT (D 100).\n\n"
        "Exit codes: 0 valid; 1 refused (the driver's message is printed); 2 a usage error or "
        "no driver."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("item"),
                                 QStringLiteral("ITEM[:COUNT] (D100, X17, 32CV200:2), or TYPE "
                                                "TEXT: X Y M S T C D TV CV 32CV and the "
                                                "address as typed, e.g. X 17"),
                                 QStringLiteral("ITEM | TYPE TEXT"));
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
    QString type;
    QString text;
    QString countText = parser.value(QStringLiteral("count"));
    if (pos.size() == 2) {
        type = pos.at(0);
        text = pos.at(1);
    } else if (pos.size() == 1) {
        if (!SplitItem(pos.at(0), &type, &text, &countText))
            return usage(QStringLiteral("'%1': expected an item such as D100, X17 or 32CV200 (or "
                                        "TYPE TEXT, e.g. dvp addr X 17)")
                             .arg(pos.at(0)));
        if (countText != parser.value(QStringLiteral("count"))
            && parser.isSet(QStringLiteral("count")))
            return usage(QStringLiteral("give the count once: as ITEM:COUNT or as --count"));
    } else {
        return usage(QStringLiteral("expected ITEM or TYPE TEXT, e.g. dvp addr X17"));
    }
    bool ok = false;
    const int count = countText.toInt(&ok);
    if (!ok)
        return usage(QStringLiteral("count %1: not a number").arg(countText));
    const QString lang = parser.value(QStringLiteral("lang"));
    if (lang != QLatin1String("en") && lang != QLatin1String("zh"))
        return usage(QStringLiteral("--lang %1: expected en or zh").arg(lang));
    DriverApi api;
    if (!api.Load(parser.value(QStringLiteral("driver"))))
        return usage(api.ErrorString());

    const RegisterType *known = FindRegisterType(type);
    // The editor's address kind: bits 0, words 1; a name outside the ten is checked as a word.
    const int addrType = known && known->kind == RegKind::Bit ? 0 : 1;
    int element = -1;
    const QString message = api.CheckAddrCorrect(type, text, element, count,
                                                 lang == QLatin1String("zh") ? 0 : 1, addrType);
    QTextStream out(stdout);
    if (!message.isEmpty()) {
        out << type << text << ": " << message << OctalHint(api, type, text) << "\n";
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
            out << ", " << ModbusText(*known, element) << "; " << FunctionsText(*known);
        else
            out << ", outside the PLC's own " << type << " device";
    }
    out << "\n";
    return 0;
}
