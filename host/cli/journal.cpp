#include "host/cli/journal.h"

#include <cstdio>

QString JournalPrefix(JournalPriority priority)
{
    // systemd sets JOURNAL_STREAM for a unit whose stderr is the journal, NOTIFY_SOCKET for
    // Type=notify.
    static const bool journal
        = qEnvironmentVariableIsSet("JOURNAL_STREAM") || qEnvironmentVariableIsSet("NOTIFY_SOCKET");
    if (!journal)
        return QString();
    return QStringLiteral("<%1>").arg(static_cast<int>(priority));
}

void JournalLine(JournalPriority priority, const QString &line)
{
    std::fputs((JournalPrefix(priority) + line + QLatin1Char('\n')).toLocal8Bit().constData(),
               stderr);
    std::fflush(stderr);
}
