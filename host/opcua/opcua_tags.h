#ifndef DVP_HOST_OPCUA_OPCUA_TAGS_H
#define DVP_HOST_OPCUA_OPCUA_TAGS_H

// host/opcua/ holds the OPC UA front end of dvp serve: its options, the server on open62541 and
// the tags it serves. It may include deltadvp, protocol, address, sim and host folders.
//
// What the OPC UA server serves, and the one interface through which it reaches the line: the
// tags (their names, types, units and limits), each tag's current state as the session's mirror
// holds it, writes with their outcome, and the line's diagnostics. The server knows nothing of
// the poll session; an OpcuaTagSource stands between them. Nothing here needs open62541.

#include <QString>
#include <QVariant>
#include <QVector>
#include <functional>

enum class OpcuaType { Boolean, Int16, UInt16, Int32, UInt32, Float };
const char *OpcuaTypeName(OpcuaType type); // "Boolean", "Int16", ...

struct OpcuaTag
{
    QString name; // the BrowseName, and the node id's string: stable across restarts
    QString group; // the folder under the line, "a/b" nested; empty: the line itself
    OpcuaType type = OpcuaType::UInt16;
    QString unit; // EngineeringUnits' display name; empty: none
    bool hasRange = false; // EURange, and the bounds a write must keep
    double low = 0;
    double high = 0;
    QString description;
    bool writable = false; // false: Bad_NotWritable, nothing reaches the line
};

// A tag's state as the mirror holds it, mapped to the StatusCode a client reads.
enum class OpcuaQuality {
    WaitingForInitialData, // never read: Bad_WaitingForInitialData
    Good, // the last read accepted: Good
    Stale, // the last value, older than the stale rule allows: Uncertain_LastUsableValue
    NoCommunication // the line is lost or the station does not answer: Bad_NoCommunication
};

struct OpcuaSample
{
    OpcuaQuality quality = OpcuaQuality::WaitingForInitialData;
    double value = 0; // in the tag's type (exact for every type listed)
    qint64 sourceTimeMs = 0; // when the PLC's answer was accepted (UTC ms); 0: never
};

// How a write ended, as the Write service answers it.
enum class OpcuaWriteOutcome {
    Good, // the PLC confirmed it
    Timeout, // given up or expired: Bad_Timeout
    NoCommunication, // the line is lost: Bad_NoCommunication
    NotWritable, // Bad_NotWritable: nothing reached the line
    OutOfRange, // Bad_OutOfRange: outside the tag's limits, nothing reached the line
    Refused // Bad_ResourceUnavailable: the session refused it (its write list full, dvp
            // stopping): nothing reached the line
};
const char *OpcuaWriteOutcomeName(OpcuaWriteOutcome outcome); // "good", "timeout", ...

// One variable of the Diagnostics folder.
struct OpcuaDiagnostic
{
    QString name; // BrowseName
    QString description;
    QVariant::Type type = QVariant::LongLong; // LongLong (Int64), Double, Bool or String
};

// Everything the server asks of the line. Every call may come from the server's thread while
// the session runs: an implementation is thread-safe and never waits for the line.
class OpcuaTagSource
{
public:
    virtual ~OpcuaTagSource() = default;
    // The tags now; names are unique.
    virtual QVector<OpcuaTag> Tags() const = 0;
    // The state now of the tag named `name`, from the mirror (WaitingForInitialData for a name
    // the source no longer has: a reload is on its way to the server).
    virtual OpcuaSample Sample(const QString &name) const = 0;
    // Starts a write of `value` (in the tag's type, within its range) to the tag named `name`
    // for `origin` (who asked: "opcua alice (UaExpert)"); `done` is called once with the
    // outcome, from any thread, possibly before Write returns.
    virtual void Write(const QString &name, double value, const QString &origin,
                       std::function<void(OpcuaWriteOutcome)> done)
        = 0;
    // The Diagnostics folder's variables, and their values now (by position).
    virtual QVector<OpcuaDiagnostic> Diagnostics() const = 0;
    virtual QVariant DiagnosticValue(int index) const = 0;
};

// Whether `value` fits the tag's type (Boolean 0 or 1, whole numbers within the type's range,
// a Float finite) and its range.
bool FitsType(OpcuaType type, double value);
bool WithinRange(const OpcuaTag &tag, double value);

#endif // DVP_HOST_OPCUA_OPCUA_TAGS_H
