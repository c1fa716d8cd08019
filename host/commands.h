#ifndef DVP_HOST_COMMANDS_H
#define DVP_HOST_COMMANDS_H

// host/ holds the dvp command, a folder per module or subcommand; it includes deltadvp/,
// protocol/, address/, sim/ and itself, never the driver's folders (it loads the library).

// The subcommands of `dvp`. Each takes its arguments with the subcommand's name first (as
// QCommandLineParser expects argv[0]) and returns the process's exit code: 0 success, 1 when
// anything was given up or refused, 2 for a usage error.

#include <QStringList>

int RunPoll(const QStringList &args);
int RunSim(const QStringList &args);
int RunDemo(const QStringList &args);
int RunAddr(const QStringList &args);
int RunFrame(const QStringList &args);
int RunReplay(const QStringList &args);
int RunServe(const QStringList &args);
int RunBench(const QStringList &args);
int RunVersion(const QStringList &args);
int RunScan(const QStringList &args);
int RunPorts(const QStringList &args);

#endif // DVP_HOST_COMMANDS_H
