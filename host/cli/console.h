#ifndef DVP_HOST_CLI_CONSOLE_H
#define DVP_HOST_CLI_CONSOLE_H

// What every subcommand says on the console: an error is one line on standard error, named by
// the command as typed ("dvp poll: ..."); a usage error also gives the exit code 2.

#include <QString>

void PrintError(const QString &command, const QString &message);
int UsageError(const QString &command, const QString &message);

// Whether standard output is a terminal, where a live table can be redrawn in place.
bool StdoutIsTerminal();
// Whether standard error is a terminal, where progress can be shown on one line.
bool StderrIsTerminal();

#endif // DVP_HOST_CLI_CONSOLE_H
