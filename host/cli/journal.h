#ifndef DVP_HOST_CLI_JOURNAL_H
#define DVP_HOST_CLI_JOURNAL_H

// Lines for the journal: under systemd (JOURNAL_STREAM or NOTIFY_SOCKET set) a line written to
// stderr carries its priority as a "<N>" prefix, which the journal reads; on a terminal it has
// none. For every front end of dvp serve alike.

#include <QString>

enum class JournalPriority { Error = 3, Warning = 4, Event = 6 };

// "<N>" under systemd, empty on a terminal.
QString JournalPrefix(JournalPriority priority);

// Writes `line` with its priority and a line break to stderr, flushed.
void JournalLine(JournalPriority priority, const QString &line);

#endif // DVP_HOST_CLI_JOURNAL_H
