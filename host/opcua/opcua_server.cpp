#include "host/opcua/opcua_server.h"

#include <open62541/plugin/accesscontrol_default.h>
#include <open62541/plugin/create_certificate.h>
#include <open62541/plugin/pki_default.h>
#include <open62541/server.h>
#include <open62541/server_config_default.h>

#include <crypt.h>
#include <mbedtls/sha1.h>
#include <mbedtls/version.h>

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QHostInfo>
#include <QJsonObject>
#include <QStringList>
#include <QUrl>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

const char kNamespaceUri[] = "urn:deltadvp:dvp-serve";
// The server's thread looks for a reload and refreshes its statistics this often; it also
// bounds how long Stop waits for the loop to notice.
constexpr double kHousekeepingMs = 100.0;

// A UA_String over a QByteArray's bytes: valid while the array lives, never freed by open62541.
UA_String View(const QByteArray &bytes)
{
    UA_String s;
    s.length = static_cast<size_t>(bytes.size());
    s.data = reinterpret_cast<UA_Byte *>(const_cast<char *>(bytes.constData()));
    return s;
}

QString FromUa(const UA_String &s)
{
    return QString::fromUtf8(reinterpret_cast<const char *>(s.data), static_cast<int>(s.length));
}

const UA_DataType *UaType(OpcuaType type)
{
    switch (type) {
    case OpcuaType::Boolean:
        return &UA_TYPES[UA_TYPES_BOOLEAN];
    case OpcuaType::Int16:
        return &UA_TYPES[UA_TYPES_INT16];
    case OpcuaType::UInt16:
        return &UA_TYPES[UA_TYPES_UINT16];
    case OpcuaType::Int32:
        return &UA_TYPES[UA_TYPES_INT32];
    case OpcuaType::UInt32:
        return &UA_TYPES[UA_TYPES_UINT32];
    case OpcuaType::Float:
        return &UA_TYPES[UA_TYPES_FLOAT];
    }
    return &UA_TYPES[UA_TYPES_UINT16];
}

// A scalar of the tag's type holding `value` into `variant` (copied: the variant owns it).
void SetScalar(UA_Variant *variant, OpcuaType type, double value)
{
    switch (type) {
    case OpcuaType::Boolean: {
        const UA_Boolean v = value != 0;
        UA_Variant_setScalarCopy(variant, &v, UaType(type));
        return;
    }
    case OpcuaType::Int16: {
        const UA_Int16 v = static_cast<UA_Int16>(value);
        UA_Variant_setScalarCopy(variant, &v, UaType(type));
        return;
    }
    case OpcuaType::UInt16: {
        const UA_UInt16 v = static_cast<UA_UInt16>(value);
        UA_Variant_setScalarCopy(variant, &v, UaType(type));
        return;
    }
    case OpcuaType::Int32: {
        const UA_Int32 v = static_cast<UA_Int32>(value);
        UA_Variant_setScalarCopy(variant, &v, UaType(type));
        return;
    }
    case OpcuaType::UInt32: {
        const UA_UInt32 v = static_cast<UA_UInt32>(value);
        UA_Variant_setScalarCopy(variant, &v, UaType(type));
        return;
    }
    case OpcuaType::Float: {
        const UA_Float v = static_cast<UA_Float>(value);
        UA_Variant_setScalarCopy(variant, &v, UaType(type));
        return;
    }
    }
}

// The written scalar as a number; false when it is not a scalar of the tag's type.
bool ScalarValue(const UA_Variant &variant, OpcuaType type, double *value)
{
    if (!UA_Variant_isScalar(&variant) || variant.type != UaType(type) || !variant.data)
        return false;
    switch (type) {
    case OpcuaType::Boolean:
        *value = *static_cast<const UA_Boolean *>(variant.data) ? 1 : 0;
        return true;
    case OpcuaType::Int16:
        *value = *static_cast<const UA_Int16 *>(variant.data);
        return true;
    case OpcuaType::UInt16:
        *value = *static_cast<const UA_UInt16 *>(variant.data);
        return true;
    case OpcuaType::Int32:
        *value = *static_cast<const UA_Int32 *>(variant.data);
        return true;
    case OpcuaType::UInt32:
        *value = *static_cast<const UA_UInt32 *>(variant.data);
        return true;
    case OpcuaType::Float:
        *value = static_cast<double>(*static_cast<const UA_Float *>(variant.data));
        return true;
    }
    return false;
}

UA_DateTime UaTime(qint64 utcMs)
{
    return UA_DATETIME_UNIX_EPOCH + utcMs * UA_DATETIME_MSEC;
}

UA_StatusCode StatusOf(OpcuaQuality quality)
{
    switch (quality) {
    case OpcuaQuality::Good:
        return UA_STATUSCODE_GOOD;
    case OpcuaQuality::Stale:
        return UA_STATUSCODE_UNCERTAINLASTUSABLEVALUE;
    case OpcuaQuality::NoCommunication:
        return UA_STATUSCODE_BADNOCOMMUNICATION;
    case OpcuaQuality::WaitingForInitialData:
        return UA_STATUSCODE_BADWAITINGFORINITIALDATA;
    }
    return UA_STATUSCODE_BADINTERNALERROR;
}

UA_StatusCode StatusOf(OpcuaWriteOutcome outcome)
{
    switch (outcome) {
    case OpcuaWriteOutcome::Good:
        return UA_STATUSCODE_GOOD;
    case OpcuaWriteOutcome::Timeout:
        return UA_STATUSCODE_BADTIMEOUT;
    case OpcuaWriteOutcome::NoCommunication:
        return UA_STATUSCODE_BADNOCOMMUNICATION;
    case OpcuaWriteOutcome::NotWritable:
        return UA_STATUSCODE_BADNOTWRITABLE;
    case OpcuaWriteOutcome::OutOfRange:
        return UA_STATUSCODE_BADOUTOFRANGE;
    case OpcuaWriteOutcome::Refused:
        return UA_STATUSCODE_BADRESOURCEUNAVAILABLE;
    }
    return UA_STATUSCODE_BADINTERNALERROR;
}

bool SameDescription(const OpcuaTag &a, const OpcuaTag &b)
{
    return a.name == b.name && a.group == b.group && a.type == b.type && a.unit == b.unit
        && a.hasRange == b.hasRange && a.low == b.low && a.high == b.high
        && a.description == b.description && a.writable == b.writable;
}

// One write's outcome, shared by the waiting Write service and the source's callback, which may
// come after the wait gave up.
struct PendingWrite
{
    std::mutex mutex;
    std::condition_variable settled;
    bool done = false;
    OpcuaWriteOutcome outcome = OpcuaWriteOutcome::Timeout;
};

UA_ByteString Bytes(const QByteArray &data)
{
    UA_ByteString b = UA_BYTESTRING_NULL;
    UA_ByteString_allocBuffer(&b, static_cast<size_t>(data.size()));
    if (data.size() > 0)
        std::memcpy(b.data, data.constData(), static_cast<size_t>(data.size()));
    return b; // owned: UA_ByteString_clear frees it
}

QByteArray FromBytes(const UA_ByteString &b)
{
    return QByteArray(reinterpret_cast<const char *>(b.data), static_cast<int>(b.length));
}

// The SHA-1 thumbprint OPC UA names a certificate by, in hex.
QString Thumbprint(const UA_ByteString &der)
{
    unsigned char digest[20];
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    mbedtls_sha1(der.data, der.length, digest); // mbedTLS 3 (Debian 13)
#else
    mbedtls_sha1_ret(der.data, der.length, digest);
#endif
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(digest), sizeof digest).toHex());
}

// USER:HASH lines (crypt(3) hashes, as /etc/shadow holds them); '#' starts a comment.
bool ReadUsers(const QString &path, QHash<QString, QByteArray> *users, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("--opcua-users: cannot read '%1'").arg(path);
        return false;
    }
    int lineNo = 0;
    while (!file.atEnd()) {
        ++lineNo;
        const QByteArray line = file.readLine(4096).trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const int colon = line.indexOf(':');
        const QByteArray hash = line.mid(colon + 1);
        if (colon <= 0 || !hash.startsWith('$')) {
            *error = QStringLiteral("--opcua-users: %1:%2: USER:HASH, the hash from 'openssl "
                                    "passwd -6'")
                         .arg(path)
                         .arg(lineNo);
            return false;
        }
        users->insert(QString::fromUtf8(line.left(colon)), hash);
    }
    return true;
}

// Whether `password` matches the crypt(3) `hash`.
bool PasswordMatches(const QByteArray &password, const QByteArray &hash)
{
    crypt_data data {};
    const char *result = crypt_r(password.constData(), hash.constData(), &data);
    return result && result[0] != '*' && hash == QByteArray(result);
}

// Whether HOST:PORT can be bound now. open62541 1.4 starts even when its listening socket
// cannot be bound, and says so only in its log; this asks the system first.
bool CanBind(const QString &host, int port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.toLatin1().constData(), &address.sin_addr) != 1)
        return false;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

} // namespace

struct OpcuaServer::Impl
{
    // What a tag's node carries as its context.
    struct TagNode
    {
        Impl *owner = nullptr;
        OpcuaTag tag;
        UA_NodeId id = UA_NODEID_NULL;
        // open62541 reads a data source while it adds the node, to check its type: until the
        // node is in, the read is an empty value rather than the tag's status.
        bool added = false;
    };
    struct DiagnosticNode
    {
        Impl *owner = nullptr;
        int index = 0;
        OpcuaDiagnostic diagnostic;
    };

    OpcuaTagSource &source;
    OpcuaConfig config;
    Journal journal;

    UA_Server *server = nullptr;
    UA_Logger logger {};
    // open62541's warnings while the server is set up are about choices made here (no access
    // control beyond anonymous, SecurityPolicy None, a dynamic port): not the user's to act on.
    std::atomic_bool settingUp { true };
    // Security: user names with their hashes, and the trust list's own check, wrapped so that
    // a refused client certificate is said in the journal with its thumbprint.
    QHash<QString, QByteArray> users;
    UA_StatusCode (*verifyTrusted)(const UA_CertificateVerification *, const UA_ByteString *)
        = nullptr;
    UA_Byte (*defaultUserAccessLevel)(UA_Server *, UA_AccessControl *, const UA_NodeId *, void *,
                                      const UA_NodeId *, void *)
        = nullptr;
    static std::mutex registryMutex;
    static std::map<const void *, Impl *> registry; // a PKI's address -> its server
    UA_UInt16 ns = 1;
    std::thread thread;
    std::atomic_bool running { false };
    std::atomic_bool reloadDue { false };
    QString url;

    // Server's thread only (and Start before the thread runs).
    std::map<QString, std::unique_ptr<TagNode>> tags;
    QHash<QString, UA_NodeId> folders; // group path -> folder
    std::vector<std::unique_ptr<DiagnosticNode>> diagnostics;
    UA_NodeId lineNode = UA_NODEID_NULL;

    // Statistics, written on the server's thread, read from any.
    std::atomic<qint64> sessions { 0 };
    std::atomic<qint64> subscriptions { 0 };
    std::atomic<qint64> monitoredItems { 0 };
    std::atomic<qint64> reads { 0 };
    std::atomic<qint64> rejectedSessions { 0 };
    std::atomic<qint64> writes[6] {};

    Impl(OpcuaTagSource &s, const OpcuaConfig &c, Journal j)
        : source(s)
        , config(c)
        , journal(std::move(j))
    {
    }

    UA_NodeId StringId(const QString &id) const
    {
        const QByteArray bytes = id.toUtf8();
        UA_NodeId node = UA_NODEID_NULL;
        UA_String s = View(bytes);
        node.namespaceIndex = ns;
        node.identifierType = UA_NODEIDTYPE_STRING;
        UA_String_copy(&s, &node.identifier.string);
        return node; // owns its string: UA_NodeId_clear frees it
    }

    void Log(const QString &line, JournalPriority priority = JournalPriority::Event) const
    {
        if (journal)
            journal(priority, QStringLiteral("opcua: ") + line);
    }
    void Warn(const QString &line) const { Log(line, JournalPriority::Warning); }

    static void LogThunk(void *context, UA_LogLevel level, UA_LogCategory, const char *msg,
                         va_list args)
    {
        // open62541's warnings and errors (refused connections, bad messages) go to the journal;
        // its chatter stays out.
        auto *self = static_cast<Impl *>(context);
        if (level < (self->settingUp.load() ? UA_LOGLEVEL_ERROR : UA_LOGLEVEL_WARNING))
            return;
        char text[512];
        std::vsnprintf(text, sizeof text, msg, args);
        self->Log(QString::fromUtf8(text),
                  level >= UA_LOGLEVEL_ERROR ? JournalPriority::Error : JournalPriority::Warning);
    }

    bool AddFolder(const UA_NodeId &parent, const UA_NodeId &referenceType, const QString &id,
                   const QString &name, UA_NodeId *out)
    {
        const QByteArray nameBytes = name.toUtf8();
        UA_ObjectAttributes attr = UA_ObjectAttributes_default;
        attr.displayName = UA_LOCALIZEDTEXT(const_cast<char *>(""), nullptr);
        attr.displayName.text = View(nameBytes);
        UA_QualifiedName browse;
        browse.namespaceIndex = ns;
        browse.name = View(nameBytes);
        UA_NodeId node = StringId(id);
        const UA_StatusCode rc = UA_Server_addObjectNode(
            server, node, parent, referenceType, browse, UA_NODEID_NUMERIC(0, UA_NS0ID_FOLDERTYPE),
            attr, nullptr, nullptr);
        *out = node;
        if (rc != UA_STATUSCODE_GOOD && rc != UA_STATUSCODE_BADNODEIDEXISTS) {
            Warn(QStringLiteral("cannot add the folder %1: %2")
                     .arg(name, QString::fromLatin1(UA_StatusCode_name(rc))));
            return false;
        }
        return true;
    }

    // The folder of a tag's group, made on demand: "a/b" is b inside a inside the line.
    UA_NodeId GroupFolder(const QString &group)
    {
        if (group.isEmpty())
            return lineNode;
        auto found = folders.constFind(group);
        if (found != folders.constEnd())
            return *found;
        const int slash = group.lastIndexOf(QLatin1Char('/'));
        const UA_NodeId parent = GroupFolder(slash < 0 ? QString() : group.left(slash));
        UA_NodeId folder;
        AddFolder(parent, UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                  QStringLiteral("dvp:group/") + group, group.mid(slash + 1), &folder);
        folders.insert(group, folder);
        return folder;
    }

    void AddProperty(const UA_NodeId &parent, const char *name, const UA_Variant &value,
                     const UA_DataType *type)
    {
        UA_VariableAttributes attr = UA_VariableAttributes_default;
        attr.displayName = UA_LOCALIZEDTEXT(const_cast<char *>(""), const_cast<char *>(name));
        attr.dataType = type->typeId;
        attr.valueRank = UA_VALUERANK_SCALAR;
        attr.value = value;
        attr.accessLevel = UA_ACCESSLEVELMASK_READ;
        UA_Server_addVariableNode(
            server, UA_NODEID_NUMERIC(ns, 0), parent, UA_NODEID_NUMERIC(0, UA_NS0ID_HASPROPERTY),
            UA_QUALIFIEDNAME(0, const_cast<char *>(name)),
            UA_NODEID_NUMERIC(0, UA_NS0ID_PROPERTYTYPE), attr, nullptr, nullptr);
    }

    static UA_StatusCode ReadTag(UA_Server *, const UA_NodeId *, void *, const UA_NodeId *,
                                 void *context, UA_Boolean sourceTimestamp,
                                 const UA_NumericRange *range, UA_DataValue *value)
    {
        auto *node = static_cast<TagNode *>(context);
        if (!node->added)
            return UA_STATUSCODE_GOOD;
        node->owner->reads.fetch_add(1, std::memory_order_relaxed);
        if (range) {
            value->hasStatus = true;
            value->status = UA_STATUSCODE_BADINDEXRANGEINVALID;
            return UA_STATUSCODE_GOOD;
        }
        const OpcuaSample sample = node->owner->source.Sample(node->tag.name);
        value->hasStatus = true;
        value->status = StatusOf(sample.quality);
        // A Bad value carries none; Uncertain keeps the last one read.
        if (sample.quality == OpcuaQuality::Good || sample.quality == OpcuaQuality::Stale) {
            SetScalar(&value->value, node->tag.type, sample.value);
            value->hasValue = true;
        }
        if (sourceTimestamp && sample.sourceTimeMs > 0) {
            value->hasSourceTimestamp = true;
            value->sourceTimestamp = UaTime(sample.sourceTimeMs);
        }
        return UA_STATUSCODE_GOOD;
    }

    static UA_StatusCode WriteTag(UA_Server *server, const UA_NodeId *sessionId, void *,
                                  const UA_NodeId *, void *context, const UA_NumericRange *range,
                                  const UA_DataValue *value)
    {
        auto *node = static_cast<TagNode *>(context);
        return node->owner->Write(*node, range, value, Origin(server, sessionId));
    }

    // Who asked, for the write log: "opcua alice (UaExpert)", "opcua anonymous (NodeOPCUA)".
    static QString Origin(UA_Server *server, const UA_NodeId *sessionId)
    {
        QString user = QStringLiteral("anonymous"), application;
        UA_Variant v;
        if (sessionId
            && UA_Server_getSessionAttribute(
                   server, sessionId, UA_QUALIFIEDNAME(0, const_cast<char *>("clientUserId")), &v)
                == UA_STATUSCODE_GOOD
            && UA_Variant_hasScalarType(&v, &UA_TYPES[UA_TYPES_STRING])) {
            const QString id = FromUa(*static_cast<UA_String *>(v.data));
            if (!id.isEmpty())
                user = id;
        }
        if (sessionId
            && UA_Server_getSessionAttribute(
                   server, sessionId, UA_QUALIFIEDNAME(0, const_cast<char *>("clientDescription")),
                   &v)
                == UA_STATUSCODE_GOOD
            && UA_Variant_hasScalarType(&v, &UA_TYPES[UA_TYPES_APPLICATIONDESCRIPTION]))
            application
                = FromUa(static_cast<UA_ApplicationDescription *>(v.data)->applicationName.text);
        return application.isEmpty()
            ? QStringLiteral("opcua %1").arg(user)
            : QStringLiteral("opcua %1 (%2)").arg(user, application.left(40));
    }

    void Count(OpcuaWriteOutcome outcome)
    {
        writes[static_cast<int>(outcome)].fetch_add(1, std::memory_order_relaxed);
    }

    UA_StatusCode Write(const TagNode &node, const UA_NumericRange *range,
                        const UA_DataValue *value, const QString &origin)
    {
        if (!node.tag.writable || config.readOnly) {
            Count(OpcuaWriteOutcome::NotWritable);
            return UA_STATUSCODE_BADNOTWRITABLE;
        }
        if (range)
            return UA_STATUSCODE_BADWRITENOTSUPPORTED;
        double v = 0;
        if (!value->hasValue || !ScalarValue(value->value, node.tag.type, &v))
            return UA_STATUSCODE_BADTYPEMISMATCH;
        if (!FitsType(node.tag.type, v) || !WithinRange(node.tag, v)) {
            Count(OpcuaWriteOutcome::OutOfRange);
            return UA_STATUSCODE_BADOUTOFRANGE;
        }
        auto pending = std::make_shared<PendingWrite>();
        source.Write(node.tag.name, v, origin, [pending](OpcuaWriteOutcome outcome) {
            std::lock_guard<std::mutex> lock(pending->mutex);
            pending->done = true;
            pending->outcome = outcome;
            pending->settled.notify_all();
        });
        std::unique_lock<std::mutex> lock(pending->mutex);
        pending->settled.wait_for(lock, std::chrono::milliseconds(config.writeTimeoutMs),
                                  [&pending] { return pending->done; });
        const OpcuaWriteOutcome outcome
            = pending->done ? pending->outcome : OpcuaWriteOutcome::Timeout;
        Count(outcome);
        if (outcome != OpcuaWriteOutcome::Good)
            Warn(QStringLiteral("write %1 = %2: %3")
                     .arg(node.tag.name)
                     .arg(v)
                     .arg(QString::fromLatin1(UA_StatusCode_name(StatusOf(outcome)))));
        return StatusOf(outcome);
    }

    static UA_StatusCode ReadDiagnostic(UA_Server *, const UA_NodeId *, void *, const UA_NodeId *,
                                        void *context, UA_Boolean, const UA_NumericRange *,
                                        UA_DataValue *value)
    {
        auto *node = static_cast<DiagnosticNode *>(context);
        const QVariant v = node->owner->source.DiagnosticValue(node->index);
        value->hasValue = true;
        switch (node->diagnostic.type) {
        case QVariant::Bool: {
            const UA_Boolean b = v.toBool();
            UA_Variant_setScalarCopy(&value->value, &b, &UA_TYPES[UA_TYPES_BOOLEAN]);
            break;
        }
        case QVariant::Double: {
            const UA_Double d = v.toDouble();
            UA_Variant_setScalarCopy(&value->value, &d, &UA_TYPES[UA_TYPES_DOUBLE]);
            break;
        }
        case QVariant::String: {
            const QByteArray bytes = v.toString().toUtf8();
            const UA_String s = View(bytes);
            UA_Variant_setScalarCopy(&value->value, &s, &UA_TYPES[UA_TYPES_STRING]);
            break;
        }
        default: {
            const UA_Int64 n = v.toLongLong();
            UA_Variant_setScalarCopy(&value->value, &n, &UA_TYPES[UA_TYPES_INT64]);
            break;
        }
        }
        return UA_STATUSCODE_GOOD;
    }

    static const UA_DataType *DiagnosticType(QVariant::Type type)
    {
        switch (type) {
        case QVariant::Bool:
            return &UA_TYPES[UA_TYPES_BOOLEAN];
        case QVariant::Double:
            return &UA_TYPES[UA_TYPES_DOUBLE];
        case QVariant::String:
            return &UA_TYPES[UA_TYPES_STRING];
        default:
            return &UA_TYPES[UA_TYPES_INT64];
        }
    }

    bool AddTag(const OpcuaTag &tag)
    {
        auto node = std::make_unique<TagNode>();
        node->owner = this;
        node->tag = tag;
        if (config.readOnly)
            node->tag.writable = false;
        const QByteArray name = tag.name.toUtf8();
        const QByteArray description = tag.description.toUtf8();
        UA_VariableAttributes attr = UA_VariableAttributes_default;
        attr.displayName.text = View(name);
        attr.description.text = View(description);
        attr.dataType = UaType(tag.type)->typeId;
        attr.valueRank = UA_VALUERANK_SCALAR;
        attr.accessLevel
            = UA_ACCESSLEVELMASK_READ | (node->tag.writable ? UA_ACCESSLEVELMASK_WRITE : 0);
        attr.userAccessLevel = attr.accessLevel;
        UA_QualifiedName browse;
        browse.namespaceIndex = ns;
        browse.name = View(name);
        UA_DataSource ds;
        ds.read = &Impl::ReadTag;
        ds.write = &Impl::WriteTag;
        const UA_NodeId parent = GroupFolder(tag.group);
        node->id = StringId(tag.name);
        const UA_NodeId typeDefinition = tag.type == OpcuaType::Boolean
            ? UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE)
            : UA_NODEID_NUMERIC(0, UA_NS0ID_DATAITEMTYPE);
        const UA_NodeId reference = tag.group.isEmpty()
            ? UA_NODEID_NUMERIC(0, UA_NS0ID_HASCOMPONENT)
            : UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES);
        const UA_StatusCode rc
            = UA_Server_addDataSourceVariableNode(server, node->id, parent, reference, browse,
                                                  typeDefinition, attr, ds, node.get(), nullptr);
        if (rc != UA_STATUSCODE_GOOD) {
            Warn(QStringLiteral("cannot add the tag %1: %2")
                     .arg(tag.name, QString::fromLatin1(UA_StatusCode_name(rc))));
            UA_NodeId_clear(&node->id);
            return false;
        }
        node->added = true;
        if (!tag.unit.isEmpty()) {
            const QByteArray unit = tag.unit.toUtf8();
            UA_EUInformation eu;
            UA_EUInformation_init(&eu);
            // No UNECE code is known for a free-text unit: -1, as Part 8 allows.
            eu.unitId = -1;
            eu.displayName.text = View(unit);
            eu.description.text = View(unit);
            UA_Variant v;
            UA_Variant_setScalar(&v, &eu, &UA_TYPES[UA_TYPES_EUINFORMATION]);
            AddProperty(node->id, "EngineeringUnits", v, &UA_TYPES[UA_TYPES_EUINFORMATION]);
        }
        if (tag.hasRange) {
            UA_Range r;
            r.low = tag.low;
            r.high = tag.high;
            UA_Variant v;
            UA_Variant_setScalar(&v, &r, &UA_TYPES[UA_TYPES_RANGE]);
            AddProperty(node->id, "EURange", v, &UA_TYPES[UA_TYPES_RANGE]);
        }
        tags[tag.name] = std::move(node);
        return true;
    }

    void RemoveTag(std::map<QString, std::unique_ptr<TagNode>>::iterator it)
    {
        UA_Server_deleteNode(server, it->second->id, true);
        UA_NodeId_clear(&it->second->id);
        tags.erase(it);
    }

    // The tags' nodes as the source has them now: only what changed is touched, so the nodes of
    // unchanged tags (and the monitored items on them) stay.
    void SyncTags()
    {
        const QVector<OpcuaTag> wanted = source.Tags();
        QHash<QString, const OpcuaTag *> byName;
        for (const OpcuaTag &tag : wanted)
            byName.insert(tag.name, &tag);
        int removed = 0, added = 0;
        for (auto it = tags.begin(); it != tags.end();) {
            const OpcuaTag *want = byName.value(it->first);
            if (want && SameDescription(*want, it->second->tag))
                ++it;
            else {
                auto next = std::next(it);
                RemoveTag(it);
                ++removed;
                it = next;
            }
        }
        for (const OpcuaTag &tag : wanted)
            if (tags.find(tag.name) == tags.end() && AddTag(tag))
                ++added;
        if (removed || added)
            Log(QStringLiteral("%1 tags (%2 added, %3 removed)")
                    .arg(tags.size())
                    .arg(added)
                    .arg(removed));
    }

    void AddDiagnostics()
    {
        UA_NodeId folder;
        AddFolder(lineNode, UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                  QStringLiteral("dvp:diagnostics"), QStringLiteral("Diagnostics"), &folder);
        const QVector<OpcuaDiagnostic> list = source.Diagnostics();
        for (int i = 0; i < list.size(); ++i) {
            auto node = std::make_unique<DiagnosticNode>();
            node->owner = this;
            node->index = i;
            node->diagnostic = list[i];
            const QByteArray name = list[i].name.toUtf8();
            const QByteArray description = list[i].description.toUtf8();
            UA_VariableAttributes attr = UA_VariableAttributes_default;
            attr.displayName.text = View(name);
            attr.description.text = View(description);
            attr.dataType = DiagnosticType(list[i].type)->typeId;
            attr.valueRank = UA_VALUERANK_SCALAR;
            attr.accessLevel = UA_ACCESSLEVELMASK_READ;
            UA_QualifiedName browse;
            browse.namespaceIndex = ns;
            browse.name = View(name);
            UA_DataSource ds;
            ds.read = &Impl::ReadDiagnostic;
            ds.write = nullptr;
            UA_NodeId id = StringId(QStringLiteral("dvp:diagnostics/") + list[i].name);
            UA_Server_addDataSourceVariableNode(
                server, id, folder, UA_NODEID_NUMERIC(0, UA_NS0ID_HASCOMPONENT), browse,
                UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attr, ds, node.get(), nullptr);
            UA_NodeId_clear(&id);
            diagnostics.push_back(std::move(node));
        }
        UA_NodeId_clear(&folder);
    }

    void RefreshStatistics()
    {
        const UA_ServerStatistics stats = UA_Server_getStatistics(server);
        sessions.store(static_cast<qint64>(stats.ss.currentSessionCount));
        rejectedSessions.store(static_cast<qint64>(stats.ss.rejectedSessionCount));
        UA_Variant v;
        UA_Variant_init(&v);
        if (UA_Server_readValue(
                server,
                UA_NODEID_NUMERIC(
                    0,
                    UA_NS0ID_SERVER_SERVERDIAGNOSTICS_SERVERDIAGNOSTICSSUMMARY_CURRENTSUBSCRIPTIONCOUNT),
                &v)
                == UA_STATUSCODE_GOOD
            && UA_Variant_hasScalarType(&v, &UA_TYPES[UA_TYPES_UINT32]))
            subscriptions.store(*static_cast<UA_UInt32 *>(v.data));
        UA_Variant_clear(&v);
    }

    static void Housekeeping(UA_Server *, void *data)
    {
        auto *self = static_cast<Impl *>(data);
        if (self->reloadDue.exchange(false))
            self->SyncTags();
        self->RefreshStatistics();
    }

    static void MonitoredItemRegistered(UA_Server *server, const UA_NodeId *, void *,
                                        const UA_NodeId *, void *, UA_UInt32, UA_Boolean removed)
    {
        auto *self = static_cast<Impl *>(UA_Server_getConfig(server)->context);
        self->monitoredItems.fetch_add(removed ? -1 : 1);
    }

    // The server's certificate and key: the files given, or those generated into the state
    // directory on first start (a self-signed RSA 2048 certificate for this host).
    bool LoadCertificate(QByteArray *cert, QByteArray *key, QString *error)
    {
        QString certPath = config.certFile, keyPath = config.keyFile;
        if (certPath.isEmpty()) {
            certPath = config.stateDir + QStringLiteral("/opcua-server-cert.der");
            keyPath = config.stateDir + QStringLiteral("/opcua-server-key.der");
            if (!QFile::exists(certPath) && !GenerateCertificate(certPath, keyPath, error))
                return false;
        }
        QFile c(certPath), k(keyPath);
        if (!c.open(QIODevice::ReadOnly) || !k.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("--opcua: cannot read the certificate %1 or its key %2")
                         .arg(certPath, keyPath);
            return false;
        }
        *cert = c.readAll();
        *key = k.readAll();
        return true;
    }

    QByteArray ApplicationUri() const
    {
        return QStringLiteral("urn:deltadvp:dvp-serve:%1").arg(QHostInfo::localHostName()).toUtf8();
    }

    bool GenerateCertificate(const QString &certPath, const QString &keyPath, QString *error)
    {
        if (!QDir().mkpath(config.stateDir)) {
            *error = QStringLiteral("--opcua: cannot make the state directory %1")
                         .arg(config.stateDir);
            return false;
        }
        const QByteArray host = QHostInfo::localHostName().toUtf8();
        const QByteArray cn = "CN=dvp serve on " + host;
        const QByteArray dns = "DNS:" + host;
        const QByteArray uri = "URI:" + ApplicationUri();
        UA_String subject[] = { UA_STRING(const_cast<char *>("O=DeltaDVP")),
                                UA_STRING(const_cast<char *>(cn.constData())) };
        UA_String alt[] = { UA_STRING(const_cast<char *>(dns.constData())),
                            UA_STRING(const_cast<char *>(uri.constData())) };
        UA_UInt16 bits = 2048;
        UA_UInt16 days = 3650;
        UA_KeyValuePair pairs[2];
        pairs[0].key = UA_QUALIFIEDNAME(0, const_cast<char *>("key-size-bits"));
        UA_Variant_setScalar(&pairs[0].value, &bits, &UA_TYPES[UA_TYPES_UINT16]);
        pairs[1].key = UA_QUALIFIEDNAME(0, const_cast<char *>("expires-in-days"));
        UA_Variant_setScalar(&pairs[1].value, &days, &UA_TYPES[UA_TYPES_UINT16]);
        UA_KeyValueMap params = { 2, pairs };
        UA_ByteString key = UA_BYTESTRING_NULL, cert = UA_BYTESTRING_NULL;
        const UA_StatusCode rc = UA_CreateCertificate(
            &logger, subject, 2, alt, 2, UA_CERTIFICATEFORMAT_DER, &params, &key, &cert);
        bool ok = rc == UA_STATUSCODE_GOOD;
        if (ok) {
            QFile k(keyPath), c(certPath);
            ok = k.open(QIODevice::WriteOnly)
                && k.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
                && k.write(FromBytes(key)) == static_cast<qint64>(key.length)
                && c.open(QIODevice::WriteOnly)
                && c.write(FromBytes(cert)) == static_cast<qint64>(cert.length);
        }
        if (ok)
            Log(QStringLiteral("generated the server certificate %1 (thumbprint %2)")
                    .arg(certPath, Thumbprint(cert)));
        else
            *error = QStringLiteral("--opcua: cannot generate the server certificate into %1")
                         .arg(config.stateDir);
        UA_ByteString_clear(&key);
        UA_ByteString_clear(&cert);
        return ok;
    }

    static UA_StatusCode VerifyClient(const UA_CertificateVerification *cv,
                                      const UA_ByteString *certificate)
    {
        Impl *self = nullptr;
        {
            std::lock_guard<std::mutex> lock(registryMutex);
            auto found = registry.find(cv);
            if (found != registry.end())
                self = found->second;
        }
        if (!self || !self->verifyTrusted)
            return UA_STATUSCODE_BADCERTIFICATEUNTRUSTED;
        const UA_StatusCode rc = self->verifyTrusted(cv, certificate);
        if (rc != UA_STATUSCODE_GOOD)
            self->Warn(
                QStringLiteral("refused a client certificate (thumbprint %1): %2")
                    .arg(Thumbprint(*certificate), QString::fromLatin1(UA_StatusCode_name(rc))));
        return rc;
    }

    static UA_StatusCode Login(const UA_String *userName, const UA_ByteString *password, size_t,
                               const UA_UsernamePasswordLogin *, void **sessionContext,
                               void *loginContext)
    {
        auto *self = static_cast<Impl *>(loginContext);
        const QString user = FromUa(*userName);
        auto found = self->users.constFind(user);
        if (found == self->users.constEnd() || !PasswordMatches(FromBytes(*password), *found)) {
            self->Warn(
                QStringLiteral("refused the user '%1': wrong user name or password").arg(user));
            return UA_STATUSCODE_BADUSERACCESSDENIED;
        }
        // A session with a user: its context is not null (anonymous sessions' is).
        *sessionContext = self;
        return UA_STATUSCODE_GOOD;
    }

    // Anonymous sessions only read when there are users to log in as.
    static UA_Byte UserAccessLevel(UA_Server *server, UA_AccessControl *ac,
                                   const UA_NodeId *sessionId, void *sessionContext,
                                   const UA_NodeId *nodeId, void *nodeContext)
    {
        auto *self = static_cast<Impl *>(UA_Server_getConfig(server)->context);
        UA_Byte level = self->defaultUserAccessLevel ? self->defaultUserAccessLevel(
                            server, ac, sessionId, sessionContext, nodeId, nodeContext)
                                                     : 0xFF;
        if (!self->users.isEmpty() && sessionContext == nullptr)
            level &= static_cast<UA_Byte>(~UA_ACCESSLEVELMASK_WRITE);
        return level;
    }

    bool ConfigureSecurity(UA_ServerConfig *c, const QByteArray &cert, const QByteArray &key,
                           QString *error)
    {
        UA_ByteString certificate = Bytes(cert), privateKey = Bytes(key);
        UA_StatusCode rc
            = UA_ServerConfig_addSecurityPolicyBasic256Sha256(c, &certificate, &privateKey);
        UA_ByteString_clear(&certificate);
        UA_ByteString_clear(&privateKey);
        if (rc != UA_STATUSCODE_GOOD) {
            *error = QStringLiteral("--opcua: the server certificate or its key is not usable (%1)")
                         .arg(QString::fromLatin1(UA_StatusCode_name(rc)));
            return false;
        }
        // The certificate names this URI; the endpoints carry a copy of the description.
        UA_String_clear(&c->applicationDescription.applicationUri);
        c->applicationDescription.applicationUri = UA_STRING_ALLOC(ApplicationUri().constData());
        // The endpoints asked for, and no other; None stays for discovery alone when it is off.
        UA_Array_delete(c->endpoints, c->endpointsSize, &UA_TYPES[UA_TYPES_ENDPOINTDESCRIPTION]);
        c->endpoints = nullptr;
        c->endpointsSize = 0;
        const UA_String none
            = UA_STRING(const_cast<char *>("http://opcfoundation.org/UA/SecurityPolicy#None"));
        const UA_String sha256 = UA_STRING(
            const_cast<char *>("http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256"));
        if (config.allowNone)
            UA_ServerConfig_addEndpoint(c, none, UA_MESSAGESECURITYMODE_NONE);
        if (config.allowSign)
            UA_ServerConfig_addEndpoint(c, sha256, UA_MESSAGESECURITYMODE_SIGN);
        if (config.allowEncrypt)
            UA_ServerConfig_addEndpoint(c, sha256, UA_MESSAGESECURITYMODE_SIGNANDENCRYPT);
        c->securityPolicyNoneDiscoveryOnly = !config.allowNone;

        // Client certificates: those in the trust folder, or none at all.
        for (UA_CertificateVerification *cv : { &c->secureChannelPKI, &c->sessionPKI }) {
            if (cv->clear)
                cv->clear(cv);
            const QByteArray dir = config.trustDir.toUtf8();
            rc = config.trustDir.isEmpty()
                ? UA_CertificateVerification_Trustlist(cv, nullptr, 0, nullptr, 0, nullptr, 0)
#ifdef UA_ENABLE_CERT_REJECTED_DIR
                : UA_CertificateVerification_CertFolders(cv, dir.constData(), "", "", "");
#else
                : UA_CertificateVerification_CertFolders(cv, dir.constData(), "", "");
#endif
            if (rc != UA_STATUSCODE_GOOD) {
                *error = QStringLiteral("--opcua-trust-dir: open62541 cannot use '%1'")
                             .arg(config.trustDir);
                return false;
            }
            cv->logging = &logger;
        }
        verifyTrusted = c->secureChannelPKI.verifyCertificate;
        c->secureChannelPKI.verifyCertificate = &Impl::VerifyClient;
        return true;
    }

    bool ConfigureUsers(UA_ServerConfig *c, QString *error)
    {
        if (!config.usersFile.isEmpty() && !ReadUsers(config.usersFile, &users, error))
            return false;
        // The user-name token policy is offered only with a list: its entries are the names,
        // the check is Login's.
        std::vector<QByteArray> names;
        std::vector<UA_UsernamePasswordLogin> logins;
        for (auto it = users.constBegin(); it != users.constEnd(); ++it)
            names.push_back(it.key().toUtf8());
        for (const QByteArray &name : names)
            logins.push_back({ View(name), UA_STRING(const_cast<char *>("-")) });
        if (c->accessControl.clear)
            c->accessControl.clear(&c->accessControl);
        const UA_ByteString *policyUri = nullptr;
        if (c->securityPoliciesSize > 0)
            policyUri = &c->securityPolicies[c->securityPoliciesSize - 1].policyUri;
        const UA_StatusCode rc = UA_AccessControl_defaultWithLoginCallback(
            c, config.anonymous, policyUri, logins.size(), logins.empty() ? nullptr : logins.data(),
            &Impl::Login, this);
        if (rc != UA_STATUSCODE_GOOD) {
            *error = QStringLiteral("--opcua: open62541 refused the access control");
            return false;
        }
        defaultUserAccessLevel = c->accessControl.getUserAccessLevel;
        c->accessControl.getUserAccessLevel = &Impl::UserAccessLevel;
        return true;
    }

    bool Configure(QString *error)
    {
        UA_ServerConfig uaConfig;
        std::memset(&uaConfig, 0, sizeof uaConfig);
        logger.log = &Impl::LogThunk;
        logger.context = this;
        logger.clear = nullptr;
        uaConfig.logging = &logger;
        QByteArray cert, key;
        if (config.Secure() && !LoadCertificate(&cert, &key, error))
            return false;
        UA_ByteString certificate = Bytes(cert);
        const UA_StatusCode rc
            = UA_ServerConfig_setMinimal(&uaConfig, static_cast<UA_UInt16>(config.port),
                                         cert.isEmpty() ? nullptr : &certificate);
        UA_ByteString_clear(&certificate);
        if (rc != UA_STATUSCODE_GOOD) {
            *error = QStringLiteral("--opcua: open62541 refused the server's setup");
            UA_ServerConfig_clean(&uaConfig);
            return false;
        }
        if ((config.Secure() && !ConfigureSecurity(&uaConfig, cert, key, error))
            || !ConfigureUsers(&uaConfig, error)) {
            UA_ServerConfig_clean(&uaConfig);
            return false;
        }
        // Only the address asked for: open62541 would listen on every interface.
        UA_Array_delete(uaConfig.serverUrls, uaConfig.serverUrlsSize, &UA_TYPES[UA_TYPES_STRING]);
        const QByteArray listen
            = QStringLiteral("opc.tcp://%1:%2").arg(config.host).arg(config.port).toUtf8();
        uaConfig.serverUrls = UA_String_new();
        *uaConfig.serverUrls = UA_STRING_ALLOC(listen.constData());
        uaConfig.serverUrlsSize = 1;

        uaConfig.context = this;
        uaConfig.maxSessions = static_cast<UA_UInt16>(config.maxSessions);
        // A few channels beyond the sessions, for clients that connect before they activate.
        uaConfig.maxSecureChannels = static_cast<UA_UInt16>(config.maxSessions + 8);
        uaConfig.maxSubscriptionsPerSession = static_cast<UA_UInt32>(config.maxSubscriptions);
        uaConfig.maxSubscriptions
            = static_cast<UA_UInt32>(config.maxSubscriptions * config.maxSessions);
        uaConfig.maxMonitoredItemsPerSubscription
            = static_cast<UA_UInt32>(config.maxMonitoredItems);
        uaConfig.tcpMaxMsgSize = static_cast<UA_UInt32>(config.maxMessageBytes);
        uaConfig.monitoredItemRegisterCallback = &Impl::MonitoredItemRegistered;
        // A scan of a few registers takes tens of milliseconds: subscriptions may sample and
        // publish that often (open62541's floors are 50 and 100 ms).
        uaConfig.samplingIntervalLimits.min = 20.0;
        uaConfig.publishingIntervalLimits.min = 20.0;
        // A tag's node is added before it holds a value.
        uaConfig.allowEmptyVariables = UA_RULEHANDLING_ACCEPT;

        const QByteArray product = QByteArrayLiteral("DeltaDVP dvp serve");
#ifdef DVP_VERSION
        const QByteArray version = QByteArrayLiteral(DVP_VERSION);
#else
        const QByteArray version = QByteArrayLiteral("0");
#endif
        UA_String_clear(&uaConfig.buildInfo.productName);
        UA_String_clear(&uaConfig.buildInfo.softwareVersion);
        UA_String_clear(&uaConfig.buildInfo.manufacturerName);
        uaConfig.buildInfo.productName = UA_STRING_ALLOC(product.constData());
        uaConfig.buildInfo.softwareVersion = UA_STRING_ALLOC(version.constData());
        uaConfig.buildInfo.manufacturerName = UA_STRING_ALLOC("DeltaDVP");
        UA_LocalizedText_clear(&uaConfig.applicationDescription.applicationName);
        uaConfig.applicationDescription.applicationName
            = UA_LOCALIZEDTEXT_ALLOC("en", product.constData());

        server = UA_Server_newWithConfig(&uaConfig);
        if (!server) {
            *error = QStringLiteral("--opcua: open62541 could not create the server");
            return false;
        }
        ns = UA_Server_addNamespace(server, kNamespaceUri);
        // The server holds a copy of the configuration: its PKI is the one VerifyClient sees.
        std::lock_guard<std::mutex> lock(registryMutex);
        registry[&UA_Server_getConfig(server)->secureChannelPKI] = this;
        return true;
    }

    void BuildAddressSpace()
    {
        UA_NodeId dvp;
        AddFolder(UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
                  UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES), QStringLiteral("dvp:DVP"),
                  QStringLiteral("DVP"), &dvp);
        AddFolder(dvp, UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES), QStringLiteral("dvp:line"),
                  config.lineName, &lineNode);
        UA_NodeId_clear(&dvp);
        AddDiagnostics();
        SyncTags();
    }

    // The URL with the port bound: open62541 announces the listening socket as a discovery URL
    // beside the configured one, which still says port 0 when a free port was asked for.
    QString BoundUrl() const
    {
        const UA_ServerConfig *c = UA_Server_getConfig(server);
        for (size_t i = 0; i < c->applicationDescription.discoveryUrlsSize; ++i) {
            const QUrl u(FromUa(c->applicationDescription.discoveryUrls[i]));
            if (u.scheme() == QStringLiteral("opc.tcp") && u.port(0) > 0)
                return QStringLiteral("opc.tcp://%1:%2").arg(config.host).arg(u.port());
        }
        return QString();
    }

    void Run()
    {
        while (running.load())
            UA_Server_run_iterate(server, true);
        UA_Server_run_shutdown(server);
    }
};

std::mutex OpcuaServer::Impl::registryMutex;
std::map<const void *, OpcuaServer::Impl *> OpcuaServer::Impl::registry;

OpcuaServer::OpcuaServer(OpcuaTagSource &source, const OpcuaConfig &config, Journal journal)
    : m(std::make_unique<Impl>(source, config, std::move(journal)))
{
}

OpcuaServer::~OpcuaServer()
{
    Stop();
    {
        std::lock_guard<std::mutex> lock(Impl::registryMutex);
        for (auto it = Impl::registry.begin(); it != Impl::registry.end();)
            it = it->second == m.get() ? Impl::registry.erase(it) : std::next(it);
    }
    if (m->server)
        UA_Server_delete(m->server);
    for (auto &entry : m->tags)
        UA_NodeId_clear(&entry.second->id);
    for (UA_NodeId &id : m->folders)
        UA_NodeId_clear(&id);
    UA_NodeId_clear(&m->lineNode);
}

bool OpcuaServer::Start(QString *error)
{
    const QString cannot = QStringLiteral("--opcua: cannot listen on opc.tcp://%1:%2 (in use, or "
                                          "not an address of this machine)")
                               .arg(m->config.host)
                               .arg(m->config.port);
    if (!CanBind(m->config.host, m->config.port)) {
        *error = cannot;
        return false;
    }
    if (!m->Configure(error))
        return false;
    m->BuildAddressSpace();
    if (UA_Server_run_startup(m->server) != UA_STATUSCODE_GOOD) {
        *error = cannot;
        return false;
    }
    m->url = m->BoundUrl();
    if (m->url.isEmpty()) {
        UA_Server_run_shutdown(m->server);
        *error = cannot;
        return false;
    }
    m->settingUp.store(false);
    UA_UInt64 id = 0;
    UA_Server_addRepeatedCallback(m->server, &Impl::Housekeeping, m.get(), kHousekeepingMs, &id);
    m->running.store(true);
    m->thread = std::thread([this] { m->Run(); });
    return true;
}

QString OpcuaServer::Url() const
{
    return m->url;
}

void OpcuaServer::Stop()
{
    if (!m->thread.joinable())
        return;
    m->running.store(false);
    m->thread.join();
}

void OpcuaServer::Reload()
{
    m->reloadDue.store(true);
}

double OpcuaServer::ThreadCpuSeconds() const
{
    clockid_t id;
    timespec ts {};
    if (!m->thread.joinable()
        || pthread_getcpuclockid(const_cast<std::thread &>(m->thread).native_handle(), &id) != 0
        || clock_gettime(id, &ts) != 0)
        return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

QJsonObject OpcuaServer::StatsObject() const
{
    QJsonObject writes;
    for (int i = 0; i < 6; ++i)
        writes.insert(QString::fromLatin1(OpcuaWriteOutcomeName(static_cast<OpcuaWriteOutcome>(i))),
                      m->writes[i].load());
    return QJsonObject { { QStringLiteral("url"), m->url },
                         { QStringLiteral("sessions"), m->sessions.load() },
                         { QStringLiteral("sessions_rejected"), m->rejectedSessions.load() },
                         { QStringLiteral("subscriptions"), m->subscriptions.load() },
                         { QStringLiteral("monitored_items"), m->monitoredItems.load() },
                         { QStringLiteral("reads"), m->reads.load() },
                         { QStringLiteral("writes"), writes } };
}
