#include "host/opcua/opcua_options.h"

#include <QHostAddress>
#include <QUrl>

namespace {

QCommandLineOption Option(const char *name, const QString &description,
                          const char *valueName = nullptr)
{
    QCommandLineOption option = valueName
        ? QCommandLineOption(QString::fromLatin1(name), description, QString::fromLatin1(valueName))
        : QCommandLineOption(QString::fromLatin1(name), description);
#ifndef DVP_HAVE_OPCUA
    // A dvp without open62541 knows the options only to say it has no OPC UA.
    option.setFlags(QCommandLineOption::HiddenFromHelp);
#endif
    return option;
}

// A whole number in [min, max] from an option; false with *error naming it and the unit.
bool ReadWhole(const QCommandLineParser &parser, const char *name, const char *unit, int min,
               int max, int *out, QString *error)
{
    const QString option = QString::fromLatin1(name);
    if (!parser.isSet(option))
        return true;
    bool ok = false;
    const int value = parser.value(option).toInt(&ok);
    if (!ok || value < min || value > max) {
        *error = QStringLiteral("--%1: a whole number of %2 from %3 to %4, not '%5'")
                     .arg(option, QLatin1String(unit))
                     .arg(min)
                     .arg(max)
                     .arg(parser.value(option));
        return false;
    }
    *out = value;
    return true;
}

bool IsLoopback(const QString &host)
{
    if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

bool ValidLineName(const QString &name)
{
    if (name.isEmpty() || name.size() > 64)
        return false;
    for (const QChar c : name)
        if (c < QLatin1Char(' ') || c == QLatin1Char('/') || c == QLatin1Char('.'))
            return false;
    return true;
}

} // namespace

bool OpcuaSupported()
{
#ifdef DVP_HAVE_OPCUA
    return true;
#else
    return false;
#endif
}

void AddOpcuaOptions(QCommandLineParser &parser)
{
    parser.addOption(Option("opcua",
                            QStringLiteral("serve the line as an OPC UA server: "
                                           "opc.tcp://127.0.0.1:4840 (loopback only; port 0 takes "
                                           "a free one); the tags under Objects/DVP/LINE/"),
                            "URL"));
    parser.addOption(Option("opcua-line",
                            QStringLiteral("the line's folder name under Objects/DVP (default "
                                           "'line')"),
                            "NAME"));
    parser.addOption(Option("opcua-writes",
                            QStringLiteral("tags an OPC UA client may write, comma-separated and "
                                           "repeatable (D100,M0), or 'all'; default none "
                                           "(Bad_NotWritable)"),
                            "TAGS"));
    parser.addOption(Option("opcua-max-sessions",
                            QStringLiteral("OPC UA sessions at once, at most (default 32)"), "N"));
    parser.addOption(Option("opcua-max-subscriptions",
                            QStringLiteral("subscriptions per OPC UA session, at most (default "
                                           "16)"),
                            "N"));
    parser.addOption(Option("opcua-max-monitored-items",
                            QStringLiteral("monitored items per subscription, at most (default "
                                           "10000)"),
                            "N"));
    parser.addOption(Option("opcua-max-message-size",
                            QStringLiteral("the largest OPC UA message taken or sent, in bytes "
                                           "(default 4194304)"),
                            "BYTES"));
    parser.addOption(Option("opcua-write-timeout",
                            QStringLiteral("the longest an OPC UA Write waits for the PLC before "
                                           "it answers Bad_Timeout, in ms (default 10000)"),
                            "MS"));
}

bool ParseOpcuaUrl(const QString &text, OpcuaConfig *config, QString *error)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QStringLiteral("opc.tcp") || url.host().isEmpty()
        || !url.userInfo().isEmpty() || !(url.path().isEmpty() || url.path() == QStringLiteral("/"))
        || url.hasQuery() || url.hasFragment()) {
        *error = QStringLiteral("--opcua: opc.tcp://HOST:PORT, not '%1'").arg(text);
        return false;
    }
    const int port = url.port(4840);
    if (port < 0 || port > 65535) {
        *error = QStringLiteral("--opcua: the port is 0 to 65535, not '%1'").arg(text);
        return false;
    }
    if (!IsLoopback(url.host())) {
        *error = QStringLiteral("--opcua: %1 is not a loopback address; the OPC UA server takes "
                                "no other address without security, which this dvp does not "
                                "configure yet")
                     .arg(url.host());
        return false;
    }
    config->host
        = url.host() == QStringLiteral("localhost") ? QStringLiteral("127.0.0.1") : url.host();
    config->port = port;
    return true;
}

bool ReadOpcuaOptions(const QCommandLineParser &parser, OpcuaConfig *config, QString *error)
{
    const QString url = QStringLiteral("opcua");
    config->enabled = parser.isSet(url);
    if (config->enabled && !ParseOpcuaUrl(parser.value(url), config, error))
        return false;
    const QString line = QStringLiteral("opcua-line");
    if (parser.isSet(line)) {
        if (!ValidLineName(parser.value(line))) {
            *error = QStringLiteral("--opcua-line: 1 to 64 characters without '/' or '.', not "
                                    "'%1'")
                         .arg(parser.value(line));
            return false;
        }
        config->lineName = parser.value(line);
    }
    config->writesAll = false;
    config->writeTags.clear();
    for (const QString &value : parser.values(QStringLiteral("opcua-writes"))) {
        for (const QString &part : value.split(QLatin1Char(','))) {
            const QString tag = part.trimmed();
            if (tag.isEmpty()) {
                *error = QStringLiteral("--opcua-writes: an empty tag name in '%1'").arg(value);
                return false;
            }
            if (tag == QStringLiteral("all"))
                config->writesAll = true;
            else
                config->writeTags << tag;
        }
    }
    return ReadWhole(parser, "opcua-max-sessions", "sessions", 1, 1000, &config->maxSessions, error)
        && ReadWhole(parser, "opcua-max-subscriptions", "subscriptions", 1, 1000,
                     &config->maxSubscriptions, error)
        && ReadWhole(parser, "opcua-max-monitored-items", "items", 1, 1000000,
                     &config->maxMonitoredItems, error)
        && ReadWhole(parser, "opcua-max-message-size", "bytes", 8192, 256 * 1024 * 1024,
                     &config->maxMessageBytes, error)
        && ReadWhole(parser, "opcua-write-timeout", "ms", 100, 600000, &config->writeTimeoutMs,
                     error);
}
