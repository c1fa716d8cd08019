#include "host/cli/console.h"

#include <algorithm>
#include <cstdio>

#if defined(Q_OS_UNIX)
#include <unistd.h>
#endif

void PrintError(const QString &command, const QString &message)
{
    std::fprintf(stderr, "%s: %s\n", qPrintable(command), qPrintable(message));
}

int UsageError(const QString &command, const QString &message)
{
    PrintError(command, message);
    return 2;
}

bool StdoutIsTerminal()
{
#if defined(Q_OS_UNIX)
    return isatty(STDOUT_FILENO) != 0;
#else
    return false;
#endif
}

bool StderrIsTerminal()
{
#if defined(Q_OS_UNIX)
    return isatty(STDERR_FILENO) != 0;
#else
    return false;
#endif
}

QStringList WrapText(const QString &text, int width, const QString &indent)
{
    QStringList lines;
    QString rest = text;
    QString lead;
    const int room = std::max(1, width - static_cast<int>(indent.size()));
    while (!rest.isEmpty()) {
        const int fits = lead.isEmpty() ? std::max(1, width) : room;
        if (rest.size() <= fits) {
            lines << lead + rest;
            break;
        }
        int cut = rest.lastIndexOf(QLatin1Char(' '), fits);
        if (cut <= 0)
            cut = fits; // one long word: broken where the line ends
        lines << lead + rest.left(cut);
        rest = rest.mid(cut);
        if (rest.startsWith(QLatin1Char(' ')))
            rest.remove(0, 1);
        lead = indent;
    }
    if (lines.isEmpty())
        lines << QString();
    return lines;
}
