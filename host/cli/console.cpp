#include "host/cli/console.h"

#include <algorithm>
#include <cstdio>

#if defined(Q_OS_UNIX)
#include <unistd.h>
#elif defined(Q_OS_WIN)
#include <QTextCodec>
#include <windows.h>
#endif

#if defined(Q_OS_WIN)
namespace {

// Whether the handle is a console that interprets escape sequences.
bool IsVirtualTerminal(DWORD which)
{
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(which), &mode) != 0
        && (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

// Turns the console's escape processing on where it has one; a console that refuses keeps
// plain lines.
void EnableVirtualTerminal(DWORD which)
{
    const HANDLE handle = GetStdHandle(which);
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode) != 0)
        SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

} // namespace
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

void PrepareConsole()
{
#if defined(Q_OS_WIN)
    SetConsoleOutputCP(CP_UTF8);
    // qPrintable and QTextStream write in the locale's codec, else the ANSI code page.
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    EnableVirtualTerminal(STD_OUTPUT_HANDLE);
    EnableVirtualTerminal(STD_ERROR_HANDLE);
#endif
}

bool StdoutIsTerminal()
{
#if defined(Q_OS_UNIX)
    return isatty(STDOUT_FILENO) != 0;
#elif defined(Q_OS_WIN)
    return IsVirtualTerminal(STD_OUTPUT_HANDLE);
#else
    return false;
#endif
}

bool StderrIsTerminal()
{
#if defined(Q_OS_UNIX)
    return isatty(STDERR_FILENO) != 0;
#elif defined(Q_OS_WIN)
    return IsVirtualTerminal(STD_ERROR_HANDLE);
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
