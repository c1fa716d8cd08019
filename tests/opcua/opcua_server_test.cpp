// The OPC UA server over a tag source held in memory, checked with open62541's own client: the
// address space, every type's DataType, value, status and timestamp, the write outcomes and a
// reload. The source here stands in for the poll session; tests/opcua/opcua_test.py runs the
// real one against the simulator with node-opcua's client.

#include "host/opcua/opcua_server.h"

#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/client_subscriptions.h>
#include <open62541/plugin/create_certificate.h>
#include <open62541/plugin/log_stdout.h>
#include <open62541/plugin/pki_default.h>

#include <arpa/inet.h>
#include <crypt.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonObject>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>
#include <cmath>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr qint64 kReadAtMs = 1767225600123; // 2026-01-01T00:00:00.123Z

class MemorySource : public OpcuaTagSource
{
public:
    QVector<OpcuaTag> tags;
    QHash<QString, OpcuaSample> samples;
    // How a write to each tag ends: absent means it never settles.
    QHash<QString, OpcuaWriteOutcome> outcomes;
    mutable std::mutex mutex;
    QStringList written; // "NAME=VALUE" of every write that reached the source

    QVector<OpcuaTag> Tags() const override
    {
        std::lock_guard<std::mutex> lock(mutex);
        return tags;
    }
    OpcuaSample Sample(const QString &name) const override
    {
        std::lock_guard<std::mutex> lock(mutex);
        return samples.value(name);
    }
    void Write(const QString &name, double value, const QString &,
               std::function<void(OpcuaWriteOutcome)> done) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        written << QStringLiteral("%1=%2").arg(name).arg(value);
        auto found = outcomes.constFind(name);
        if (found != outcomes.constEnd())
            done(*found);
    }
    QVector<OpcuaDiagnostic> Diagnostics() const override
    {
        return { { QStringLiteral("Scans"), QStringLiteral("scans completed"), QVariant::LongLong },
                 { QStringLiteral("LineState"), QStringLiteral("ok or lost"), QVariant::String } };
    }
    QVariant DiagnosticValue(int index) const override
    {
        return index == 0 ? QVariant(qint64(42)) : QVariant(QStringLiteral("ok"));
    }
};

OpcuaTag Tag(const char *name, OpcuaType type, bool writable = true, const char *group = "")
{
    OpcuaTag t;
    t.name = QString::fromLatin1(name);
    t.type = type;
    t.writable = writable;
    t.group = QString::fromLatin1(group);
    return t;
}

OpcuaSample Good(double value)
{
    return { OpcuaQuality::Good, value, kReadAtMs };
}

class OpcuaServerTest : public ::testing::Test
{
protected:
    MemorySource source;
    OpcuaConfig config;
    std::unique_ptr<OpcuaServer> server;
    UA_Client *client = nullptr;
    UA_UInt16 ns = 0;
    QStringList journal;
    std::mutex journalMutex;

    void SetUp() override
    {
        OpcuaTag level = Tag("Level", OpcuaType::Float, true, "Tank/Inlet");
        level.unit = QStringLiteral("m");
        level.hasRange = true;
        level.low = 0;
        level.high = 10;
        level.description = QStringLiteral("inlet tank level");
        source.tags = { Tag("M0", OpcuaType::Boolean),         Tag("D100", OpcuaType::UInt16),
                        Tag("D101", OpcuaType::Int16),         Tag("D200", OpcuaType::Int32),
                        Tag("C200", OpcuaType::UInt32),        level,
                        Tag("D300", OpcuaType::UInt16, false), Tag("D400", OpcuaType::UInt16),
                        Tag("D500", OpcuaType::UInt16),        Tag("D600", OpcuaType::UInt16) };
        source.samples
            = { { QStringLiteral("M0"), Good(1) },
                { QStringLiteral("D100"), Good(65535) },
                { QStringLiteral("D101"), Good(-32768) },
                { QStringLiteral("D200"), Good(-2147483647.0 - 1) },
                { QStringLiteral("C200"), Good(4294967295.0) },
                { QStringLiteral("Level"), Good(2.5) },
                { QStringLiteral("D300"), Good(7) },
                { QStringLiteral("D400"), { OpcuaQuality::Stale, 9, kReadAtMs } },
                { QStringLiteral("D500"), { OpcuaQuality::NoCommunication, 9, kReadAtMs } } };
        for (const char *name : { "M0", "D100", "D101", "D200", "C200", "Level" })
            source.outcomes.insert(QString::fromLatin1(name), OpcuaWriteOutcome::Good);
        source.outcomes.insert(QStringLiteral("D500"), OpcuaWriteOutcome::NoCommunication);
        config.port = 0;
        config.writeTimeoutMs = 300;
    }

    void Start()
    {
        server = std::make_unique<OpcuaServer>(source, config,
                                               [this](JournalPriority, const QString &line) {
                                                   std::lock_guard<std::mutex> lock(journalMutex);
                                                   journal << line;
                                               });
        QString error;
        ASSERT_TRUE(server->Start(&error)) << error.toStdString();
        client = UA_Client_new();
        UA_ClientConfig *cc = UA_Client_getConfig(client);
        UA_ClientConfig_setDefault(cc);
        cc->logging->log = nullptr; // quiet
        const std::string url = server->Url().toStdString();
        ASSERT_EQ(UA_Client_connect(client, url.c_str()), UA_STATUSCODE_GOOD) << url;
        UA_String uri = UA_STRING(const_cast<char *>("urn:deltadvp:dvp-serve"));
        ASSERT_EQ(UA_Client_NamespaceGetIndex(client, &uri, &ns), UA_STATUSCODE_GOOD);
    }

    void TearDown() override
    {
        if (client) {
            UA_Client_disconnect(client);
            UA_Client_delete(client);
        }
        server.reset();
    }

    UA_NodeId Id(const char *name) const { return UA_NODEID_STRING(ns, const_cast<char *>(name)); }

    UA_DataValue Read(const char *name)
    {
        UA_ReadValueId rv;
        UA_ReadValueId_init(&rv);
        rv.nodeId = Id(name);
        rv.attributeId = UA_ATTRIBUTEID_VALUE;
        UA_ReadRequest request;
        UA_ReadRequest_init(&request);
        request.nodesToRead = &rv;
        request.nodesToReadSize = 1;
        request.timestampsToReturn = UA_TIMESTAMPSTORETURN_BOTH;
        UA_ReadResponse response = UA_Client_Service_read(client, request);
        UA_DataValue dv;
        UA_DataValue_init(&dv);
        if (response.resultsSize == 1)
            UA_DataValue_copy(&response.results[0], &dv);
        UA_ReadResponse_clear(&response);
        return dv;
    }

    UA_StatusCode Write(const char *name, const void *value, const UA_DataType *type)
    {
        UA_Variant v;
        UA_Variant_setScalar(&v, const_cast<void *>(value), type);
        return UA_Client_writeValueAttribute(client, Id(name), &v);
    }

    // The BrowseNames under a node.
    QStringList Children(const UA_NodeId &node)
    {
        UA_BrowseDescription bd;
        UA_BrowseDescription_init(&bd);
        bd.nodeId = node;
        bd.browseDirection = UA_BROWSEDIRECTION_FORWARD;
        bd.referenceTypeId = UA_NODEID_NUMERIC(0, UA_NS0ID_HIERARCHICALREFERENCES);
        bd.includeSubtypes = true;
        bd.resultMask = UA_BROWSERESULTMASK_BROWSENAME;
        UA_BrowseRequest request;
        UA_BrowseRequest_init(&request);
        request.nodesToBrowse = &bd;
        request.nodesToBrowseSize = 1;
        UA_BrowseResponse response = UA_Client_Service_browse(client, request);
        QStringList names;
        for (size_t i = 0; i < response.resultsSize; ++i)
            for (size_t j = 0; j < response.results[i].referencesSize; ++j) {
                const UA_String &s = response.results[i].references[j].browseName.name;
                names << QString::fromUtf8(reinterpret_cast<const char *>(s.data),
                                           static_cast<int>(s.length));
            }
        UA_BrowseResponse_clear(&response);
        names.sort();
        return names;
    }

    QStringList Written()
    {
        std::lock_guard<std::mutex> lock(source.mutex);
        return source.written;
    }
};

TEST_F(OpcuaServerTest, AddressSpaceHasTheLineItsGroupsAndDiagnostics)
{
    config.lineName = QStringLiteral("Press 4");
    Start();
    EXPECT_TRUE(
        Children(UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER)).contains(QStringLiteral("DVP")));
    EXPECT_EQ(Children(Id("dvp:DVP")), QStringList { QStringLiteral("Press 4") });
    EXPECT_EQ(Children(Id("dvp:line")),
              (QStringList { "C200", "D100", "D101", "D200", "D300", "D400", "D500", "D600",
                             "Diagnostics", "M0", "Tank" }));
    EXPECT_EQ(Children(Id("dvp:group/Tank")), QStringList { QStringLiteral("Inlet") });
    EXPECT_EQ(Children(Id("Level")), (QStringList { "EURange", "EngineeringUnits" }));
    EXPECT_EQ(Children(Id("dvp:diagnostics")), (QStringList { "LineState", "Scans" }));

    UA_Variant v;
    UA_Variant_init(&v);
    ASSERT_EQ(UA_Client_readValueAttribute(client, Id("dvp:diagnostics/Scans"), &v),
              UA_STATUSCODE_GOOD);
    ASSERT_TRUE(UA_Variant_hasScalarType(&v, &UA_TYPES[UA_TYPES_INT64]));
    EXPECT_EQ(*static_cast<UA_Int64 *>(v.data), 42);
    UA_Variant_clear(&v);

    UA_LocalizedText description;
    ASSERT_EQ(UA_Client_readDescriptionAttribute(client, Id("Level"), &description),
              UA_STATUSCODE_GOOD);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(description.text.data), description.text.length),
              "inlet tank level");
    UA_LocalizedText_clear(&description);
}

TEST_F(OpcuaServerTest, EveryTypeReadsWithItsDataTypeValueAndTimestamp)
{
    Start();
    struct Case
    {
        const char *name;
        int type;
        double value;
    };
    const Case cases[] = { { "M0", UA_TYPES_BOOLEAN, 1 },
                           { "D100", UA_TYPES_UINT16, 65535 },
                           { "D101", UA_TYPES_INT16, -32768 },
                           { "D200", UA_TYPES_INT32, -2147483648.0 },
                           { "C200", UA_TYPES_UINT32, 4294967295.0 },
                           { "Level", UA_TYPES_FLOAT, 2.5 } };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UA_NodeId dataType;
        ASSERT_EQ(UA_Client_readDataTypeAttribute(client, Id(c.name), &dataType),
                  UA_STATUSCODE_GOOD);
        EXPECT_TRUE(UA_NodeId_equal(&dataType, &UA_TYPES[c.type].typeId));
        UA_DataValue dv = Read(c.name);
        EXPECT_EQ(dv.status, UA_STATUSCODE_GOOD);
        ASSERT_TRUE(dv.hasValue && UA_Variant_hasScalarType(&dv.value, &UA_TYPES[c.type]));
        double got = 0;
        switch (c.type) {
        case UA_TYPES_BOOLEAN:
            got = *static_cast<UA_Boolean *>(dv.value.data);
            break;
        case UA_TYPES_UINT16:
            got = *static_cast<UA_UInt16 *>(dv.value.data);
            break;
        case UA_TYPES_INT16:
            got = *static_cast<UA_Int16 *>(dv.value.data);
            break;
        case UA_TYPES_INT32:
            got = *static_cast<UA_Int32 *>(dv.value.data);
            break;
        case UA_TYPES_UINT32:
            got = *static_cast<UA_UInt32 *>(dv.value.data);
            break;
        default:
            got = *static_cast<UA_Float *>(dv.value.data);
        }
        EXPECT_EQ(got, c.value);
        ASSERT_TRUE(dv.hasSourceTimestamp);
        EXPECT_EQ((dv.sourceTimestamp - UA_DATETIME_UNIX_EPOCH) / UA_DATETIME_MSEC, kReadAtMs);
        EXPECT_TRUE(dv.hasServerTimestamp);
        UA_DataValue_clear(&dv);
    }
}

TEST_F(OpcuaServerTest, QualityBecomesTheStatusCode)
{
    Start();
    struct Case
    {
        const char *name;
        UA_StatusCode status;
        bool hasValue;
    };
    for (const Case &c : { Case { "D400", UA_STATUSCODE_UNCERTAINLASTUSABLEVALUE, true },
                           Case { "D500", UA_STATUSCODE_BADNOCOMMUNICATION, false },
                           Case { "D600", UA_STATUSCODE_BADWAITINGFORINITIALDATA, false } }) {
        SCOPED_TRACE(c.name);
        UA_DataValue dv = Read(c.name);
        EXPECT_EQ(dv.status, c.status) << UA_StatusCode_name(dv.status);
        // A Bad status carries no value (absent, or a null variant).
        EXPECT_EQ(dv.hasValue && !UA_Variant_isEmpty(&dv.value), c.hasValue);
        UA_DataValue_clear(&dv);
    }
}

TEST_F(OpcuaServerTest, WriteOutcomes)
{
    Start();
    const UA_UInt16 u16 = 1234;
    const UA_Int32 i32 = 5;
    const UA_Float inRange = 7.5f, outOfRange = 10.5f;
    const UA_Boolean on = true;
    struct Case
    {
        const char *name;
        const void *value;
        int type;
        UA_StatusCode status;
        const char *written; // what reached the source, or nullptr
    };
    const Case cases[] = {
        { "D100", &u16, UA_TYPES_UINT16, UA_STATUSCODE_GOOD, "D100=1234" },
        { "M0", &on, UA_TYPES_BOOLEAN, UA_STATUSCODE_GOOD, "M0=1" },
        { "Level", &inRange, UA_TYPES_FLOAT, UA_STATUSCODE_GOOD, "Level=7.5" },
        { "Level", &outOfRange, UA_TYPES_FLOAT, UA_STATUSCODE_BADOUTOFRANGE, nullptr },
        { "D100", &i32, UA_TYPES_INT32, UA_STATUSCODE_BADTYPEMISMATCH, nullptr },
        { "D300", &u16, UA_TYPES_UINT16, UA_STATUSCODE_BADNOTWRITABLE, nullptr },
        { "D500", &u16, UA_TYPES_UINT16, UA_STATUSCODE_BADNOCOMMUNICATION, "D500=1234" },
        // The source never settles it: the server's bound answers.
        { "D600", &u16, UA_TYPES_UINT16, UA_STATUSCODE_BADTIMEOUT, "D600=1234" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int before = Written().size();
        EXPECT_EQ(Write(c.name, c.value, &UA_TYPES[c.type]), c.status);
        const QStringList after = Written().mid(before);
        EXPECT_EQ(after,
                  c.written ? QStringList { QString::fromLatin1(c.written) } : QStringList());
    }
    const QJsonObject writes = server->StatsObject().value(QStringLiteral("writes")).toObject();
    EXPECT_EQ(writes.value(QStringLiteral("good")).toInt(), 3);
    EXPECT_EQ(writes.value(QStringLiteral("timeout")).toInt(), 1);
    EXPECT_EQ(writes.value(QStringLiteral("out_of_range")).toInt(), 1);
}

TEST_F(OpcuaServerTest, ReadOnlyServesNoWrite)
{
    config.readOnly = true;
    Start();
    const UA_UInt16 u16 = 1;
    EXPECT_EQ(Write("D100", &u16, &UA_TYPES[UA_TYPES_UINT16]), UA_STATUSCODE_BADNOTWRITABLE);
    EXPECT_TRUE(Written().isEmpty());
}

TEST_F(OpcuaServerTest, ReloadAddsAndRemovesNodesAndKeepsTheOthers)
{
    Start();
    {
        std::lock_guard<std::mutex> lock(source.mutex);
        source.tags.removeAt(1); // D100
        source.tags << Tag("D700", OpcuaType::UInt16);
        source.samples.insert(QStringLiteral("D700"), Good(77));
    }
    server->Reload();
    QStringList children;
    for (int i = 0; i < 200; ++i) {
        children = Children(Id("dvp:line"));
        if (children.contains(QStringLiteral("D700")))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(children.contains(QStringLiteral("D700")));
    EXPECT_FALSE(children.contains(QStringLiteral("D100")));
    UA_DataValue dv = Read("D700");
    EXPECT_EQ(dv.status, UA_STATUSCODE_GOOD);
    UA_DataValue_clear(&dv);
    dv = Read("M0");
    EXPECT_EQ(dv.status, UA_STATUSCODE_GOOD);
    UA_DataValue_clear(&dv);
}

TEST(OpcuaServerStart, AnAddressInUseIsOneLine)
{
    MemorySource source;
    OpcuaConfig config;
    config.port = 0;
    OpcuaServer first(source, config, nullptr);
    QString error;
    ASSERT_TRUE(first.Start(&error)) << error.toStdString();
    config.port = QUrl(first.Url()).port();
    OpcuaServer second(source, config, nullptr);
    EXPECT_FALSE(second.Start(&error));
    EXPECT_TRUE(error.contains(QStringLiteral("cannot listen"))) << error.toStdString();
}

} // namespace

namespace {

// A client certificate made here, as a plant's OPC UA client would bring its own.
struct ClientCertificate
{
    UA_ByteString cert = UA_BYTESTRING_NULL;
    UA_ByteString key = UA_BYTESTRING_NULL;
    ClientCertificate()
    {
        UA_String subject[] = { UA_STRING(const_cast<char *>("CN=test client")) };
        UA_String alt[] = { UA_STRING(const_cast<char *>("URI:urn:open62541.client.application")) };
        UA_UInt16 bits = 2048;
        UA_KeyValuePair pair;
        pair.key = UA_QUALIFIEDNAME(0, const_cast<char *>("key-size-bits"));
        UA_Variant_setScalar(&pair.value, &bits, &UA_TYPES[UA_TYPES_UINT16]);
        UA_KeyValueMap params = { 1, &pair };
        UA_CreateCertificate(UA_Log_Stdout, subject, 1, alt, 1, UA_CERTIFICATEFORMAT_DER, &params,
                             &key, &cert);
    }
    ~ClientCertificate()
    {
        UA_ByteString_clear(&cert);
        UA_ByteString_clear(&key);
    }
};

class OpcuaSecurityTest : public ::testing::Test
{
protected:
    MemorySource source;
    OpcuaConfig config;
    std::unique_ptr<OpcuaServer> server;
    QTemporaryDir dir;
    ClientCertificate trusted, stranger;
    QStringList journal;
    std::mutex journalMutex;

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        source.tags = { Tag("D100", OpcuaType::UInt16) };
        source.samples.insert(QStringLiteral("D100"), Good(5));
        source.outcomes.insert(QStringLiteral("D100"), OpcuaWriteOutcome::Good);
        QDir().mkpath(dir.filePath(QStringLiteral("trust")));
        QFile trust(dir.filePath(QStringLiteral("trust/client.der")));
        ASSERT_TRUE(trust.open(QIODevice::WriteOnly));
        trust.write(reinterpret_cast<const char *>(trusted.cert.data),
                    static_cast<qint64>(trusted.cert.length));
        trust.close();
        crypt_data data {};
        const QByteArray hash = crypt_r("s3cret-pass", "$6$fixedsaltvalue$", &data);
        QFile users(dir.filePath(QStringLiteral("users")));
        ASSERT_TRUE(users.open(QIODevice::WriteOnly));
        users.write("# operators\nalice:" + hash + "\n");
        users.close();
        config.port = 0;
        config.allowNone = false;
        config.allowSign = true;
        config.allowEncrypt = true;
        config.stateDir = dir.filePath(QStringLiteral("state"));
        config.trustDir = dir.filePath(QStringLiteral("trust"));
        config.usersFile = dir.filePath(QStringLiteral("users"));
        server = std::make_unique<OpcuaServer>(source, config,
                                               [this](JournalPriority, const QString &line) {
                                                   std::lock_guard<std::mutex> lock(journalMutex);
                                                   journal << line;
                                               });
        QString error;
        ASSERT_TRUE(server->Start(&error)) << error.toStdString();
    }

    // Connects with the given certificate (none: SecurityPolicy None) and user; the outcome.
    UA_StatusCode Connect(const ClientCertificate *cert, const char *user, const char *password,
                          UA_Client **out = nullptr)
    {
        UA_Client *client = UA_Client_new();
        UA_ClientConfig *cc = UA_Client_getConfig(client);
        if (cert) {
            UA_ClientConfig_setDefaultEncryption(cc, cert->cert, cert->key, nullptr, 0, nullptr, 0);
            UA_CertificateVerification_AcceptAll(&cc->certificateVerification);
            // The URI the certificate names.
            UA_String_clear(&cc->clientDescription.applicationUri);
            cc->clientDescription.applicationUri
                = UA_STRING_ALLOC("urn:open62541.client.application");
            cc->securityMode = UA_MESSAGESECURITYMODE_SIGNANDENCRYPT;
            cc->securityPolicyUri
                = UA_STRING_ALLOC("http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256");
        } else {
            UA_ClientConfig_setDefault(cc);
            cc->securityMode = UA_MESSAGESECURITYMODE_NONE;
        }
        cc->logging->log = nullptr;
        const std::string url = server->Url().toStdString();
        const UA_StatusCode rc = user
            ? UA_Client_connectUsername(client, url.c_str(), user, password)
            : UA_Client_connect(client, url.c_str());
        if (out && rc == UA_STATUSCODE_GOOD)
            *out = client;
        else {
            UA_Client_disconnect(client);
            UA_Client_delete(client);
        }
        return rc;
    }

    bool Journal(const QString &part)
    {
        std::lock_guard<std::mutex> lock(journalMutex);
        for (const QString &line : qAsConst(journal))
            if (line.contains(part))
                return true;
        return false;
    }
};

TEST_F(OpcuaSecurityTest, TrustedCertificateAndUserWrite)
{
    EXPECT_TRUE(QFile::exists(config.stateDir + QStringLiteral("/opcua-server-cert.der")));
    UA_Client *client = nullptr;
    ASSERT_EQ(Connect(&trusted, "alice", "s3cret-pass", &client), UA_STATUSCODE_GOOD);
    UA_UInt16 ns = 0;
    UA_String uri = UA_STRING(const_cast<char *>("urn:deltadvp:dvp-serve"));
    ASSERT_EQ(UA_Client_NamespaceGetIndex(client, &uri, &ns), UA_STATUSCODE_GOOD);
    const UA_UInt16 value = 9;
    UA_Variant v;
    UA_Variant_setScalar(&v, const_cast<UA_UInt16 *>(&value), &UA_TYPES[UA_TYPES_UINT16]);
    EXPECT_EQ(
        UA_Client_writeValueAttribute(client, UA_NODEID_STRING(ns, const_cast<char *>("D100")), &v),
        UA_STATUSCODE_GOOD);
    UA_Client_disconnect(client);
    UA_Client_delete(client);
}

TEST_F(OpcuaSecurityTest, AnonymousReadsButDoesNotWrite)
{
    UA_Client *client = nullptr;
    ASSERT_EQ(Connect(&trusted, nullptr, nullptr, &client), UA_STATUSCODE_GOOD);
    UA_UInt16 ns = 0;
    UA_String uri = UA_STRING(const_cast<char *>("urn:deltadvp:dvp-serve"));
    ASSERT_EQ(UA_Client_NamespaceGetIndex(client, &uri, &ns), UA_STATUSCODE_GOOD);
    const UA_NodeId id = UA_NODEID_STRING(ns, const_cast<char *>("D100"));
    UA_Variant v;
    UA_Variant_init(&v);
    EXPECT_EQ(UA_Client_readValueAttribute(client, id, &v), UA_STATUSCODE_GOOD);
    UA_Variant_clear(&v);
    const UA_UInt16 value = 9;
    UA_Variant_setScalar(&v, const_cast<UA_UInt16 *>(&value), &UA_TYPES[UA_TYPES_UINT16]);
    EXPECT_EQ(UA_Client_writeValueAttribute(client, id, &v), UA_STATUSCODE_BADUSERACCESSDENIED);
    std::lock_guard<std::mutex> lock(source.mutex);
    EXPECT_TRUE(source.written.isEmpty());
    UA_Client_disconnect(client);
    UA_Client_delete(client);
}

TEST_F(OpcuaSecurityTest, RefusedClients)
{
    EXPECT_NE(Connect(&stranger, "alice", "s3cret-pass"), UA_STATUSCODE_GOOD);
    EXPECT_TRUE(Journal(QStringLiteral("refused a client certificate (thumbprint ")));
    EXPECT_NE(Connect(&trusted, "alice", "wrong"), UA_STATUSCODE_GOOD);
    EXPECT_NE(Connect(&trusted, "mallory", "s3cret-pass"), UA_STATUSCODE_GOOD);
    EXPECT_TRUE(Journal(QStringLiteral("refused the user 'alice'")));
    // SecurityPolicy None is offered for discovery only.
    EXPECT_NE(Connect(nullptr, nullptr, nullptr), UA_STATUSCODE_GOOD);
}

} // namespace

namespace {

// A raw TCP connection to the server, for what no OPC UA client sends.
class RawConnection
{
public:
    explicit RawConnection(int port)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~RawConnection() { close(fd); }
    void Send(const QByteArray &bytes)
    {
        (void)!::send(fd, bytes.constData(), bytes.size(), MSG_NOSIGNAL);
    }
    // Whether the server closed the connection within `ms` (reading whatever it sent first).
    bool ClosedWithin(int ms)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p { fd, POLLIN, 0 };
            if (poll(&p, 1, 50) > 0) {
                char buf[4096];
                const ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0)
                    return true;
            }
        }
        return false;
    }
    int fd = -1;
    bool connected = false;
};

// An OPC UA TCP message header: type, 'F', its whole size.
QByteArray Header(const char *type, quint32 size)
{
    QByteArray h(type, 3);
    h += 'F';
    for (int i = 0; i < 4; ++i)
        h += static_cast<char>((size >> (8 * i)) & 0xFF);
    return h;
}

QByteArray Le32(quint32 v)
{
    QByteArray b;
    for (int i = 0; i < 4; ++i)
        b += static_cast<char>((v >> (8 * i)) & 0xFF);
    return b;
}

// HEL with the given buffer and message sizes and an endpoint URL.
QByteArray Hello(quint32 receiveBuffer, quint32 maxMessage)
{
    const QByteArray url = "opc.tcp://127.0.0.1";
    const QByteArray body = Le32(0) + Le32(receiveBuffer) + Le32(receiveBuffer) + Le32(maxMessage)
        + Le32(0) + Le32(static_cast<quint32>(url.size())) + url;
    return Header("HEL", static_cast<quint32>(8 + body.size())) + body;
}

long ResidentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return 0;
}

int OpenDescriptors()
{
    return static_cast<int>(QDir(QStringLiteral("/proc/self/fd"))
                                .entryList(QDir::NoDotAndDotDot | QDir::System)
                                .size());
}

TEST_F(OpcuaServerTest, BadInputLeavesTheOthersServed)
{
    Start();
    const int port = QUrl(server->Url()).port();
    struct Case
    {
        const char *name;
        QByteArray bytes;
        bool closes; // the server drops the connection at once
    };
    const Case cases[] = {
        { "an HTTP request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true },
        { "a header claiming 2 GiB", Header("MSG", 0x7FFFFFFF) + QByteArray(64, 'x'), true },
        { "a message before HEL", Header("MSG", 32) + QByteArray(24, '\0'), true },
        { "HEL with sizes too small to use", Hello(8, 8), true },
        { "half a HEL", Hello(65536, 0).left(12), false },
    };
    const int before = OpenDescriptors();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection raw(port);
        ASSERT_TRUE(raw.connected);
        raw.Send(c.bytes);
        if (c.closes)
            EXPECT_TRUE(raw.ClosedWithin(5000));
        else
            EXPECT_FALSE(raw.ClosedWithin(200));
        // The session opened before goes on being served meanwhile.
        UA_DataValue dv = Read("D100");
        EXPECT_EQ(dv.status, UA_STATUSCODE_GOOD);
        UA_DataValue_clear(&dv);
    }
    // Floods of connections, each dropped at once or left half open: the second costs no more
    // memory than the first left behind.
    const auto flood = [&] {
        std::vector<std::unique_ptr<RawConnection>> open;
        for (int i = 0; i < 1000; ++i) {
            auto raw = std::make_unique<RawConnection>(port);
            if (i % 10 == 0) {
                raw->Send(Hello(65536, 0).left(12));
                open.push_back(std::move(raw));
                if (open.size() > 100)
                    open.erase(open.begin());
            }
        }
        UA_DataValue dv = Read("D100");
        EXPECT_EQ(dv.status, UA_STATUSCODE_GOOD);
        UA_DataValue_clear(&dv);
    };
    flood();
    const long afterFirst = ResidentKiB();
    flood();
    flood();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (A sanitizer's quarantine and shadow memory grow on their own.)
    EXPECT_LT(ResidentKiB() - afterFirst, 8 * 1024) << "resident memory grew with the floods";
#else
    (void)afterFirst;
#endif
    // Everything closed is closed on the server's side too: the descriptors come back.
    int after = OpenDescriptors();
    for (int i = 0; i < 100 && after > before + 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        UA_Client_run_iterate(client, 0);
        after = OpenDescriptors();
    }
    EXPECT_LE(after, before + 2);
    // And a new client still gets in.
    UA_Client *other = UA_Client_new();
    UA_ClientConfig_setDefault(UA_Client_getConfig(other));
    UA_Client_getConfig(other)->logging->log = nullptr;
    EXPECT_EQ(UA_Client_connect(other, server->Url().toStdString().c_str()), UA_STATUSCODE_GOOD);
    UA_Client_disconnect(other);
    UA_Client_delete(other);
}

TEST_F(OpcuaServerTest, LimitsAnswerTheStandardCodes)
{
    config.maxSessions = 2;
    config.maxSubscriptions = 1;
    config.maxMonitoredItems = 2;
    Start();
    // The fixture's client holds one session; one more fits, the third is refused.
    UA_Client *second = UA_Client_new();
    UA_ClientConfig_setDefault(UA_Client_getConfig(second));
    UA_Client_getConfig(second)->logging->log = nullptr;
    EXPECT_EQ(UA_Client_connect(second, server->Url().toStdString().c_str()), UA_STATUSCODE_GOOD);
    UA_Client *third = UA_Client_new();
    UA_ClientConfig_setDefault(UA_Client_getConfig(third));
    UA_Client_getConfig(third)->logging->log = nullptr;
    EXPECT_EQ(UA_Client_connect(third, server->Url().toStdString().c_str()),
              UA_STATUSCODE_BADTOOMANYSESSIONS);
    UA_Client_delete(third);
    UA_Client_disconnect(second);
    UA_Client_delete(second);

    UA_CreateSubscriptionRequest request = UA_CreateSubscriptionRequest_default();
    UA_CreateSubscriptionResponse first
        = UA_Client_Subscriptions_create(client, request, nullptr, nullptr, nullptr);
    EXPECT_EQ(first.responseHeader.serviceResult, UA_STATUSCODE_GOOD);
    UA_CreateSubscriptionResponse again
        = UA_Client_Subscriptions_create(client, request, nullptr, nullptr, nullptr);
    EXPECT_EQ(again.responseHeader.serviceResult, UA_STATUSCODE_BADTOOMANYSUBSCRIPTIONS);

    UA_StatusCode codes[3];
    const char *names[] = { "D100", "D101", "D200" };
    for (int i = 0; i < 3; ++i) {
        UA_MonitoredItemCreateRequest item = UA_MonitoredItemCreateRequest_default(Id(names[i]));
        UA_MonitoredItemCreateResult result = UA_Client_MonitoredItems_createDataChange(
            client, first.subscriptionId, UA_TIMESTAMPSTORETURN_BOTH, item, nullptr, nullptr,
            nullptr);
        codes[i] = result.statusCode;
    }
    EXPECT_EQ(codes[0], UA_STATUSCODE_GOOD);
    EXPECT_EQ(codes[1], UA_STATUSCODE_GOOD);
    EXPECT_EQ(codes[2], UA_STATUSCODE_BADTOOMANYMONITOREDITEMS);
    // The statistics count what is open (refreshed every tenth of a second).
    QJsonObject stats;
    for (int i = 0; i < 100; ++i) {
        stats = server->StatsObject();
        if (stats.value(QStringLiteral("monitored_items")).toInt() == 2
            && stats.value(QStringLiteral("subscriptions")).toInt() == 1)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(stats.value(QStringLiteral("monitored_items")).toInt(), 2);
    EXPECT_EQ(stats.value(QStringLiteral("subscriptions")).toInt(), 1);
    EXPECT_EQ(stats.value(QStringLiteral("sessions")).toInt(), 1);
}

struct Notifications
{
    QVector<QPair<UA_StatusCode, double>> seen; // status, value (NaN without one)
};

void OnDataChange(UA_Client *, UA_UInt32, void *, UA_UInt32, void *context, UA_DataValue *value)
{
    auto *n = static_cast<Notifications *>(context);
    double v = std::nan("");
    if (value->hasValue && UA_Variant_hasScalarType(&value->value, &UA_TYPES[UA_TYPES_UINT16]))
        v = *static_cast<UA_UInt16 *>(value->value.data);
    n->seen.append({ value->hasStatus ? value->status : UA_STATUSCODE_GOOD, v });
}

TEST_F(OpcuaServerTest, SubscriptionSeesChangesBeyondTheDeadbandAndQualityChanges)
{
    Start();
    {
        std::lock_guard<std::mutex> lock(source.mutex);
        source.samples[QStringLiteral("D100")] = Good(10);
    }
    UA_CreateSubscriptionRequest request = UA_CreateSubscriptionRequest_default();
    request.requestedPublishingInterval = 50;
    UA_CreateSubscriptionResponse sub
        = UA_Client_Subscriptions_create(client, request, nullptr, nullptr, nullptr);
    ASSERT_EQ(sub.responseHeader.serviceResult, UA_STATUSCODE_GOOD);
    UA_MonitoredItemCreateRequest item = UA_MonitoredItemCreateRequest_default(Id("D100"));
    item.requestedParameters.samplingInterval = 20;
    UA_DataChangeFilter filter;
    UA_DataChangeFilter_init(&filter);
    filter.trigger = UA_DATACHANGETRIGGER_STATUSVALUE;
    filter.deadbandType = UA_DEADBANDTYPE_ABSOLUTE;
    filter.deadbandValue = 5;
    UA_ExtensionObject_setValue(&item.requestedParameters.filter, &filter,
                                &UA_TYPES[UA_TYPES_DATACHANGEFILTER]);
    Notifications n;
    UA_MonitoredItemCreateResult result = UA_Client_MonitoredItems_createDataChange(
        client, sub.subscriptionId, UA_TIMESTAMPSTORETURN_BOTH, item, &n, &OnDataChange, nullptr);
    ASSERT_EQ(result.statusCode, UA_STATUSCODE_GOOD);
    const auto waitFor = [&](int count) {
        for (int i = 0; i < 200 && n.seen.size() < count; ++i)
            UA_Client_run_iterate(client, 20);
    };
    const auto set = [&](OpcuaSample sample) {
        std::lock_guard<std::mutex> lock(source.mutex);
        source.samples[QStringLiteral("D100")] = sample;
    };
    waitFor(1);
    ASSERT_EQ(n.seen.size(), 1);
    EXPECT_EQ(n.seen[0].second, 10);
    set(Good(13)); // within the deadband: no notification
    for (int i = 0; i < 10; ++i)
        UA_Client_run_iterate(client, 20);
    set(Good(16));
    waitFor(2);
    set({ OpcuaQuality::NoCommunication, 16, kReadAtMs });
    waitFor(3);
    ASSERT_EQ(n.seen.size(), 3);
    EXPECT_EQ(n.seen[1].second, 16);
    EXPECT_EQ(n.seen[1].first, UA_STATUSCODE_GOOD);
    EXPECT_EQ(n.seen[2].first, UA_STATUSCODE_BADNOCOMMUNICATION);
}

} // namespace
