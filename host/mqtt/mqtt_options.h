#ifndef DVP_HOST_MQTT_MQTT_OPTIONS_H
#define DVP_HOST_MQTT_MQTT_OPTIONS_H

// The options of `dvp serve` for its MQTT front end: their definitions for QCommandLineParser
// and their checking into an MqttConfig. Nothing here needs libmosquitto, so a dvp built without
// it still knows the options and can say why it cannot use them.

#include <QCommandLineParser>
#include <QString>
#include <QStringList>

struct MqttConfig
{
    bool enabled = false; // --mqtt was given
    bool tls = false; // mqtts://
    QString host;
    int port = 1883;
    QString prefix; // "plant/line1": every topic of this line starts with it
    QString user;
    QString password; // from --mqtt-password-file or DVP_MQTT_PASSWORD
    bool havePassword = false;
    QString caFile, certFile, keyFile;
    QString clientId; // also the broker's key of the session that keeps sets while away
    int keepaliveS = 30;
    int heartbeatS = 60; // every item published again this often
    int statsS = 5; // PREFIX/stats this often
    // Publications handed to libmosquitto and not yet written (QoS 0) or acknowledged (QoS 1),
    // at most; beyond, values are dropped and counted until the broker keeps up again.
    int maxQueued = 20000;
    bool writesAll = false;
    QStringList writeItems; // items as written, checked against the polled ones later
    bool discovery = false;
    QString discoveryPrefix = QStringLiteral("homeassistant");
};

// Adds the --mqtt options to the parser.
void AddMqttOptions(QCommandLineParser &parser);

// `--mqtt-discovery=PREFIX` as QCommandLineParser takes it: a flag and a separate prefix.
QStringList NormalizeMqttArguments(const QStringList &args);

// Reads and checks the parsed options (the URL, files, numbers, the password's source). false
// with one line in *error for a usage error; config->enabled stays false without --mqtt.
bool ReadMqttOptions(const QCommandLineParser &parser, MqttConfig *config, QString *error);

// "mqtt://[USER@]HOST[:PORT]/PREFIX" or "mqtts://...": fills host, port, prefix, user, tls.
bool ParseMqttUrl(const QString &url, MqttConfig *config, QString *error);

#endif // DVP_HOST_MQTT_MQTT_OPTIONS_H
