#include "host/cli/console.h"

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
