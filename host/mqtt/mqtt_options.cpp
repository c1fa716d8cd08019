#include "host/mqtt/mqtt_options.h"

#include <QFile>
#include <QFileInfo>
#include <QUrl>

namespace {

const char kDiscoveryOption[] = "--mqtt-discovery";

QCommandLineOption Option(const char *name, const QString &description,
                          const char *valueName = nullptr)
{
    QCommandLineOption option = valueName
        ? QCommandLineOption(QString::fromLatin1(name), description, QString::fromLatin1(valueName))
        : QCommandLineOption(QString::fromLatin1(name), description);
#ifndef DVP_HAVE_MQTT
    // A dvp without libmosquitto knows the options only to say it has no MQTT.
    option.setFlags(QCommandLineOption::HiddenFromHelp);
#endif
    return option;
}

// A whole number of seconds in [min, max] from an option; false with *error naming it.
bool ReadSeconds(const QCommandLineParser &parser, const char *name, int min, int max, int *out,
                 QString *error)
{
    const QString option = QString::fromLatin1(name);
    if (!parser.isSet(option))
        return true;
    bool ok = false;
    const int value = parser.value(option).toInt(&ok);
    if (!ok || value < min || value > max) {
        *error = QStringLiteral("--%1: a whole number of seconds from %2 to %3, not '%4'")
                     .arg(option)
                     .arg(min)
                     .arg(max)
                     .arg(parser.value(option));
        return false;
    }
    *out = value;
    return true;
}

bool ReadableFile(const QString &option, const QString &path, QString *error)
{
    QFileInfo info(path);
    if (!info.isFile() || !info.isReadable()) {
        *error = QStringLiteral("--%1: cannot read '%2'").arg(option, path);
        return false;
    }
    return true;
}

bool ReadPassword(const QCommandLineParser &parser, MqttConfig *config, QString *error)
{
    const QString option = QStringLiteral("mqtt-password-file");
    if (parser.isSet(option)) {
        QFile file(parser.value(option));
        if (!file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("--%1: cannot read '%2'").arg(option, file.fileName());
            return false;
        }
        // The first line; a password file written by an editor ends with a newline.
        QByteArray line = file.readLine(4096);
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        config->password = QString::fromUtf8(line);
        config->havePassword = true;
    } else if (qEnvironmentVariableIsSet("DVP_MQTT_PASSWORD")) {
        config->password = qEnvironmentVariable("DVP_MQTT_PASSWORD");
        config->havePassword = true;
    }
    if (config->havePassword && config->user.isEmpty()) {
        *error = QStringLiteral("--mqtt: a password needs a user, mqtt://USER@HOST/PREFIX");
        return false;
    }
    return true;
}

bool ValidTopicPart(const QString &text)
{
    return !text.isEmpty() && !text.contains(QLatin1Char('+')) && !text.contains(QLatin1Char('#'))
        && !text.startsWith(QLatin1Char('/')) && !text.endsWith(QLatin1Char('/'))
        && !text.contains(QStringLiteral("//"));
}

} // namespace

void AddMqttOptions(QCommandLineParser &parser)
{
    parser.addOption(Option("mqtt",
                            QStringLiteral("publish into an MQTT broker: mqtt://[USER@]HOST[:PORT]/"
                                           "PREFIX, or mqtts:// for TLS (ports 1883, 8883); topics "
                                           "PREFIX/status, PREFIX/ITEM, PREFIX/ITEM/set, "
                                           "PREFIX/stats"),
                            "URL"));
    parser.addOption(Option("mqtt-password-file",
                            QStringLiteral("the broker password: the first line of FILE (or the "
                                           "DVP_MQTT_PASSWORD environment variable; never on the "
                                           "command line)"),
                            "FILE"));
    parser.addOption(Option("mqtt-cafile",
                            QStringLiteral("the CA certificate the broker's certificate is checked "
                                           "against (default: the system's)"),
                            "FILE"));
    parser.addOption(Option("mqtt-cert", QStringLiteral("a client certificate for TLS"), "FILE"));
    parser.addOption(Option("mqtt-key", QStringLiteral("the client certificate's key"), "FILE"));
    parser.addOption(Option("mqtt-writes",
                            QStringLiteral("items that PREFIX/ITEM/set may write, comma-separated "
                                           "and repeatable (D100,M0:8), or 'all'; default none"),
                            "ITEMS"));
    parser.addOption(Option("mqtt-heartbeat",
                            QStringLiteral("every item is published again this often, changed or "
                                           "not (default 60)"),
                            "SECONDS"));
    parser.addOption(Option("mqtt-stats",
                            QStringLiteral("PREFIX/stats is published this often (default 5)"),
                            "SECONDS"));
    parser.addOption(Option("mqtt-queue",
                            QStringLiteral("publications waiting for a slow or stalled broker, at "
                                           "most; beyond, values are dropped and counted, and "
                                           "every item is published again once it keeps up "
                                           "(default 20000)"),
                            "N"));
    parser.addOption(Option("mqtt-keepalive",
                            QStringLiteral("MQTT keepalive; the broker publishes 'offline' within "
                                           "1.5 times it when dvp dies unseen (default 30, at "
                                           "least 5)"),
                            "SECONDS"));
    parser.addOption(Option("mqtt-client-id",
                            QStringLiteral("the MQTT client id (default dvp-PREFIX with '/' as "
                                           "'-'); two processes must not share one"),
                            "ID"));
    parser.addOption(Option("mqtt-discovery",
                            QStringLiteral("Home Assistant discovery: a retained config per item "
                                           "under homeassistant/, or --mqtt-discovery=PREFIX")));
    parser.addOption(Option("mqtt-discovery-prefix",
                            QStringLiteral("the discovery prefix (implies --mqtt-discovery)"),
                            "PREFIX"));
}

QStringList NormalizeMqttArguments(const QStringList &args)
{
    const QString flag = QLatin1String(kDiscoveryOption);
    QStringList out;
    for (const QString &arg : args) {
        if (arg.startsWith(flag + QLatin1Char('='))) {
            out << QStringLiteral("--mqtt-discovery-prefix") << arg.mid(flag.size() + 1);
        } else {
            out << arg;
        }
    }
    return out;
}

bool ParseMqttUrl(const QString &text, MqttConfig *config, QString *error)
{
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme();
    if (!url.isValid() || (scheme != QLatin1String("mqtt") && scheme != QLatin1String("mqtts"))
        || url.host().isEmpty()) {
        *error = QStringLiteral("--mqtt: '%1' is not mqtt://[USER@]HOST[:PORT]/PREFIX or "
                                "mqtts://...")
                     .arg(text);
        return false;
    }
    if (!url.password().isEmpty()) {
        *error = QStringLiteral("--mqtt: no password in the URL; use --mqtt-password-file or "
                                "DVP_MQTT_PASSWORD");
        return false;
    }
    const QString prefix = url.path(QUrl::FullyDecoded).mid(1);
    if (!ValidTopicPart(prefix) || url.hasQuery() || url.hasFragment()) {
        *error = QStringLiteral("--mqtt: '%1' needs a topic prefix such as /plant/line1 (no "
                                "'+', '#', empty levels or trailing '/')")
                     .arg(text);
        return false;
    }
    config->tls = scheme == QLatin1String("mqtts");
    config->host = url.host();
    config->port = url.port(config->tls ? 8883 : 1883);
    config->prefix = prefix;
    config->user = url.userName(QUrl::FullyDecoded);
    return true;
}

bool ReadMqttOptions(const QCommandLineParser &parser, MqttConfig *config, QString *error)
{
    const auto isSet
        = [&parser](const char *name) { return parser.isSet(QString::fromLatin1(name)); };
    const auto value
        = [&parser](const char *name) { return parser.value(QString::fromLatin1(name)); };
    if (!isSet("mqtt")) {
        for (const char *name :
             { "mqtt-password-file", "mqtt-cafile", "mqtt-cert", "mqtt-key", "mqtt-writes",
               "mqtt-heartbeat", "mqtt-stats", "mqtt-queue", "mqtt-keepalive", "mqtt-client-id",
               "mqtt-discovery", "mqtt-discovery-prefix" }) {
            if (isSet(name)) {
                *error = QStringLiteral("--%1 needs --mqtt").arg(QLatin1String(name));
                return false;
            }
        }
        return true;
    }
    config->enabled = true;
    if (!ParseMqttUrl(value("mqtt"), config, error))
        return false;
    if (!ReadPassword(parser, config, error))
        return false;
    const std::pair<const char *, QString *> files[] = { { "mqtt-cafile", &config->caFile },
                                                         { "mqtt-cert", &config->certFile },
                                                         { "mqtt-key", &config->keyFile } };
    for (const auto &file : files) {
        if (!isSet(file.first))
            continue;
        *file.second = value(file.first);
        if (!ReadableFile(QLatin1String(file.first), *file.second, error))
            return false;
    }
    if ((config->caFile.size() || config->certFile.size()) && !config->tls) {
        *error = QStringLiteral("--mqtt-cafile and --mqtt-cert need an mqtts:// URL");
        return false;
    }
    if (config->certFile.isEmpty() != config->keyFile.isEmpty()) {
        *error = QStringLiteral("--mqtt-cert and --mqtt-key go together");
        return false;
    }
    if (!ReadSeconds(parser, "mqtt-keepalive", 5, 65535, &config->keepaliveS, error)
        || !ReadSeconds(parser, "mqtt-heartbeat", 1, 86400, &config->heartbeatS, error)
        || !ReadSeconds(parser, "mqtt-stats", 1, 86400, &config->statsS, error))
        return false;
    if (isSet("mqtt-queue")) {
        bool ok = false;
        config->maxQueued = value("mqtt-queue").toInt(&ok);
        if (!ok || config->maxQueued < 10 || config->maxQueued > 10000000) {
            *error = QStringLiteral("--mqtt-queue: a whole number of publications from 10 to "
                                    "10000000, not '%1'")
                         .arg(value("mqtt-queue"));
            return false;
        }
    }
    config->clientId = isSet("mqtt-client-id") ? value("mqtt-client-id")
                                               : QStringLiteral("dvp-")
            + QString(config->prefix).replace(QLatin1Char('/'), QLatin1Char('-'));
    if (config->clientId.isEmpty() || config->clientId.toUtf8().size() > 65535) {
        *error = QStringLiteral("--mqtt-client-id: not empty, at most 65535 bytes");
        return false;
    }
    for (const QString &list : parser.values(QStringLiteral("mqtt-writes"))) {
        for (const QString &part : list.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            const QString item = part.trimmed();
            if (item == QLatin1String("all"))
                config->writesAll = true;
            else if (!item.isEmpty())
                config->writeItems << item;
        }
    }
    config->discovery = isSet("mqtt-discovery") || isSet("mqtt-discovery-prefix");
    if (isSet("mqtt-discovery-prefix")) {
        config->discoveryPrefix = value("mqtt-discovery-prefix");
        if (!ValidTopicPart(config->discoveryPrefix)) {
            *error = QStringLiteral("--mqtt-discovery: '%1' is not a topic prefix")
                         .arg(config->discoveryPrefix);
            return false;
        }
    }
    return true;
}
