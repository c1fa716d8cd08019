#include "host/cli/help_text.h"
#include "host/cli/console.h"

#include <cstdio>

QString SubcommandHelp(const QCommandLineParser &parser, const QString &command)
{
    QString text = parser.helpText();
    const QString usage = QStringLiteral("Usage: ");
    if (text.startsWith(usage)) {
        const int end = text.indexOf(QLatin1String(" [options]"));
        if (end > 0)
            text.replace(usage.size(), end - usage.size(), command);
    }
    return text;
}

bool ParseSubcommand(QCommandLineParser &parser, const QStringList &args, bool positionals,
                     int *exitCode)
{
    const QString command = args.value(0);
    if (!parser.parse(args)) {
        *exitCode = UsageError(command, parser.errorText());
        return false;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(qPrintable(SubcommandHelp(parser, command)), stdout);
        *exitCode = 0;
        return false;
    }
    if (!positionals && !parser.positionalArguments().isEmpty()) {
        *exitCode = UsageError(
            command, QStringLiteral("unexpected '%1'").arg(parser.positionalArguments().first()));
        return false;
    }
    return true;
}
