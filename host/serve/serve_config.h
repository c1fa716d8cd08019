#ifndef DVP_HOST_SERVE_SERVE_CONFIG_H
#define DVP_HOST_SERVE_SERVE_CONFIG_H

// dvp serve's config file: TOML whose keys stand for dvp serve's own options. Each key is
// turned into its command-line option and read by the same option readers, so the file and
// the command line share every rule; an option given on the command line wins over its key.

#include "host/tags/tag_config.h"

#include <QCommandLineParser>
#include <QList>
#include <QMap>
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
    QList<TagSpec> tags; // the [[tag]] tables, in order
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

// The value of every key a parse of dvp serve's options set ("line.baud" -> {"19200"}; the
// items under "poll.items", the [[tag]] tables under "tag"), and the keys whose values differ
// between two such.
using ConfigValues = QMap<QString, QStringList>;
ConfigValues KeyValues(const QCommandLineParser &parser, const ServeConfigFile &file);
QStringList ChangedKeys(const ConfigValues &before, const ConfigValues &after);

// Who takes a new value of a key while dvp serve runs (SIGHUP): the poll list for the items and
// the tags, the Modbus TCP gateway or the MQTT front end for their limits, the OPC UA server for
// its writes list. Every other key (the line, the
// driver, an address to listen on or connect to, TLS, the token) needs a restart.
enum class LiveChange { Restart, Items, Gateway, Mqtt, Opcua };
LiveChange AppliesWhileRunning(const QString &key);

// The keys the file knows, grouped by table, for --help.
QString ConfigKeysHelp();

#endif // DVP_HOST_SERVE_SERVE_CONFIG_H
