#include "host/cli/help_text.h"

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
