#ifndef DVP_HOST_CLI_CONSOLE_H
#define DVP_HOST_CLI_CONSOLE_H

// host/cli/ holds the console helpers every subcommand uses: errors, help texts, StopSignals.

// What every subcommand says on the console: an error is one line on standard error, named by
// the command as typed ("dvp poll: ..."); a usage error also gives the exit code 2.

#include <QString>
#include <QStringList>

void PrintError(const QString &command, const QString &message);
int UsageError(const QString &command, const QString &message);

// Whether standard output is a terminal, where a live table can be redrawn in place.
bool StdoutIsTerminal();
// Whether standard error is a terminal, where progress can be shown on one line.
bool StderrIsTerminal();

// A text as lines of at most `width` characters, broken at spaces (a word longer than a line is
// broken inside), every line after the first starting with `indent`: nothing of it is lost, so a
// screen redrawn in place can count its lines.
QStringList WrapText(const QString &text, int width, const QString &indent = QString());

#endif // DVP_HOST_CLI_CONSOLE_H
