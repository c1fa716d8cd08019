#ifndef DVP_HOST_OPCUA_OPCUA_SERVER_H
#define DVP_HOST_OPCUA_OPCUA_SERVER_H

// The OPC UA server of `dvp serve`, on open62541 (IEC 62541, binary protocol over opc.tcp,
// SecurityPolicy None), over one OpcuaTagSource:
//
//   Objects/DVP/<line>/<group>/.../<tag>   one Variable per tag: its DataType from the tag's
//                                          type, EngineeringUnits, EURange, Description
//   Objects/DVP/<line>/Diagnostics/<name>  the line's statistics
//
// Node ids are strings in the namespace "urn:deltadvp:dvp-serve": a tag's is its name, the
// structure's start with "dvp:", so a client's saved node ids keep working across restarts and
// reloads. A Read takes the tag's state from the source (the mirror) and never waits for the
// line; subscriptions sample the same state (open62541's sampling, deadband filters included).
// A Write is answered once the source settled it: Good only when the PLC confirmed it.
//
// Threads: the server runs on a thread of its own. A Write waits on that thread for its outcome
// (at most the write timeout), and open62541 1.4 serves no other request meanwhile: writes are
// few and the session settles one within a few exchanges, but a PLC that does not answer holds
// every client for the session's give-up time.

#include "host/cli/journal.h"
#include "host/opcua/opcua_options.h"
#include "host/opcua/opcua_tags.h"

#include <QJsonObject>
#include <QString>
#include <functional>
#include <memory>

class OpcuaServer
{
public:
    // One journal line ("opcua: ..."), from the server's thread: a refused client, user or
    // write is a warning, the rest events.
    using Journal = std::function<void(JournalPriority, const QString &)>;

    OpcuaServer(OpcuaTagSource &source, const OpcuaConfig &config, Journal journal);
    ~OpcuaServer();
    OpcuaServer(const OpcuaServer &) = delete;
    OpcuaServer &operator=(const OpcuaServer &) = delete;

    // Builds the address space from the source's tags, binds and starts the server's thread.
    // false with one line in *error (the address taken, the library refusing the setup).
    bool Start(QString *error);
    // The URL the server listens on, its port the one bound: "opc.tcp://127.0.0.1:4840".
    QString Url() const;
    // Closes every session and stops the thread. Safe to call twice.
    void Stop();

    // The source's tags changed (a reload): the server's thread adds the nodes of new tags,
    // removes those of tags gone and rebuilds those whose description changed, within a tenth
    // of a second. The writable set and limits come along with the tags.
    void Reload();

    // {"url":...,"sessions":N,"subscriptions":N,"monitored_items":N,"reads":N,
    //  "writes":{"good":N,"timeout":N,...}} for /api/stats; any thread, never waits.
    QJsonObject StatsObject() const;
    // The processor time the server's thread has used so far, in seconds (for dvp bench).
    double ThreadCpuSeconds() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

#endif // DVP_HOST_OPCUA_OPCUA_SERVER_H
