#ifndef DVP_HOST_OPCUA_OPCUA_OPTIONS_H
#define DVP_HOST_OPCUA_OPCUA_OPTIONS_H

// The options of `dvp serve` for its OPC UA server: their definitions for QCommandLineParser and
// their checking into an OpcuaConfig. Nothing here needs open62541, so a dvp built without it
// still knows the options and can say why it cannot use them.

#include <QCommandLineParser>
#include <QString>
#include <QStringList>

struct OpcuaConfig
{
    bool enabled = false; // --opcua was given
    QString host = QStringLiteral("127.0.0.1"); // the address the server binds
    int port = 4840; // 0: any free port (the one taken is said at start)
    QString lineName = QStringLiteral("line"); // Objects/DVP/<lineName>/
    int maxSessions = 32;
    int maxSubscriptions = 16; // per session
    int maxMonitoredItems = 10000; // per subscription
    int maxMessageBytes = 4 * 1024 * 1024; // a request or response, whole
    // The longest a Write waits for the PLC's confirmation before it answers Bad_Timeout; the
    // session's own give-up rule ends most writes sooner.
    int writeTimeoutMs = 10000;
    bool writesAll = false; // every tag writable (unless --read-only)
    QStringList writeTags; // tags that may be written, as given
    bool readOnly = false; // dvp serve --read-only: nothing is writable

    // Security: the endpoints offered. SecurityPolicy None, and Basic256Sha256 with Sign and
    // with SignAndEncrypt.
    bool allowNone = true;
    bool allowSign = false;
    bool allowEncrypt = false;
    QString certFile, keyFile; // the server's own; empty: generated once into stateDir
    QString stateDir; // where a generated certificate and key are kept
    QString trustDir; // client certificates trusted (DER or PEM files); empty: none
    QString usersFile; // "USER:CRYPT-HASH" lines; empty: no user names
    bool anonymous = true; // anonymous sessions allowed (read-only when there are users)
    bool Secure() const { return allowSign || allowEncrypt; }
};

// Adds the --opcua options to the parser.
void AddOpcuaOptions(QCommandLineParser &parser);

// Reads and checks the parsed options. false with one line in *error for a usage error;
// config->enabled stays false without --opcua.
bool ReadOpcuaOptions(const QCommandLineParser &parser, OpcuaConfig *config, QString *error);

// "opc.tcp://HOST:PORT" (HOST an IPv4 address or "localhost"; PORT 0 to 65535, default 4840):
// fills host and port.
bool ParseOpcuaUrl(const QString &url, OpcuaConfig *config, QString *error);

// Whether the address is 127.0.0.0/8 (or "localhost"). Any other needs security configured:
// --opcua-security without "none".
bool IsLoopbackHost(const QString &host);

// Whether this dvp has the OPC UA server (it was built with open62541).
bool OpcuaSupported();

#endif // DVP_HOST_OPCUA_OPCUA_OPTIONS_H
