#ifndef DVP_HOST_SERVE_SERVE_CONFIG_H
#define DVP_HOST_SERVE_SERVE_CONFIG_H

// dvp serve's config file: TOML whose keys stand for dvp serve's own options. Each key is
// turned into its command-line option and read by the same option readers, so the file and
// the command line share every rule; an option given on the command line wins over its key.

#include <QCommandLineParser>
#include <QList>
#include <QString>
#include <QStringList>

// One key of the file, as the option it stands for.
struct ConfigSetting
{
    QString key; // "line.baud"
    QString option; // "baud"
    QStringList values; // one per option given; empty for a flag that is false
    bool flag = false;
    bool applied = false; // false: the command line gave the option
    int line = 0;
    int column = 0;
};

struct ServeConfigFile
{
    QString path;
    QList<ConfigSetting> settings;
    QStringList items;
    int itemsLine = 0;
    int itemsColumn = 0;
};

// Whether this dvp was built with toml++ and so reads config files.
bool ConfigFilesSupported();

// Parses `args` into `parser`. With --config FILE or --check-config FILE the file's settings
// are added for every option the command line does not give, and its items when the command
// line names none. false with one line in *error, naming file, line and column for the file.
bool ParseServeArguments(QCommandLineParser &parser, const QStringList &args, ServeConfigFile *file,
                         QString *error);

// An option reader's error about an option the file set, with the key's place put before it.
QString PlaceConfigError(const ServeConfigFile &file, const QString &error);

// The settings in effect after parsing, one "key = value  # from" line each, for
// --check-config.
QString DescribeSettings(const QCommandLineParser &parser, const ServeConfigFile &file);

// The keys whose values differ between two parses of dvp serve's options, "line.baud" etc.
QStringList ChangedKeys(const QCommandLineParser &before, const QCommandLineParser &after);

// Whether a change of `key` applies to a running dvp serve (the front ends' limits); the rest
// need a restart.
bool AppliesWhileRunning(const QString &key);

// The keys the file knows, grouped by table, for --help.
QString ConfigKeysHelp();

#endif // DVP_HOST_SERVE_SERVE_CONFIG_H
