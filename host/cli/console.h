#ifndef DVP_HOST_CLI_CONSOLE_H
#define DVP_HOST_CLI_CONSOLE_H

// host/cli/ holds the console helpers every subcommand uses: errors, help texts, StopSignals.

// What every subcommand says on the console: an error is one line on standard error, named by
// the command as typed ("dvp poll: ..."); a usage error also gives the exit code 2.

#include <QString>
#include <QStringList>

void PrintError(const QString &command, const QString &message);
int UsageError(const QString &command, const QString &message);

// Readies the console for what dvp writes, once at the start. On Windows: UTF-8 for the
// console's output code page and for the text dvp writes (to a console, a pipe or a file alike,
// as on Linux), and the console's virtual-terminal mode, which redraws in place. Elsewhere
// nothing: terminals take UTF-8 and those escapes as they are.
void PrepareConsole();

// Whether standard output is a terminal that takes the escapes which redraw a live table in
// place (on Windows: a console in virtual-terminal mode; other consoles get plain lines).
bool StdoutIsTerminal();
// Whether standard error is such a terminal, where progress can be shown on one line.
bool StderrIsTerminal();

// A text as lines of at most `width` characters, broken at spaces (a word longer than a line is
// broken inside), every line after the first starting with `indent`: nothing of it is lost, so a
// screen redrawn in place can count its lines.
QStringList WrapText(const QString &text, int width, const QString &indent = QString());

#endif // DVP_HOST_CLI_CONSOLE_H
