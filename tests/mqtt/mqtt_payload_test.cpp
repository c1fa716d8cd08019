// The MQTT front end's payloads and its URL, as tables: what a set's payload becomes before the
// write's own value rules see it, an item's retained state, a result, and mqtt:// URLs.

#include "host/mqtt/mqtt_options.h"
#include "host/mqtt/mqtt_payload.h"
#include "host/poll/poll_session.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

namespace {

struct SetRow
{
    const char *payload;
    const char *valueText; // nullptr: refused
    const char *error; // a part of the refusal
};

TEST(MqttPayload, SetPayloadBecomesTheWritesText)
{
    const SetRow rows[] = {
        { "42", "42", "" },
        { " -12\n", "-12", "" },
        { "0x1F", "0x1F", "" },
        { "abc", "abc", "" }, // a text: the write's value rules refuse it, with their words
        { "{\"value\":42}", "42", "" },
        { "{\"value\": -2}", "-2", "" },
        { "{\"value\":\"0x2A\"}", "0x2A", "" },
        { "{\"value\":4294967295}", "4294967295", "" },
        { "{\"value\":1.5}", nullptr, "not a whole number" },
        { "{\"value\":true}", nullptr, "neither a number nor" },
        { "{\"v\":1}", nullptr, "neither a number nor" },
        { "{\"value\":", nullptr, "neither a number nor" },
        { "", nullptr, "empty" },
        { "  ", nullptr, "empty" },
    };
    for (const SetRow &row : rows) {
        SCOPED_TRACE(row.payload);
        QString text, error;
        const bool ok = SetPayloadValue(QByteArray(row.payload), &text, &error);
        EXPECT_EQ(ok, row.valueText != nullptr) << error.toStdString();
        if (row.valueText)
            EXPECT_EQ(text, QString::fromUtf8(row.valueText));
        else
            EXPECT_TRUE(error.contains(QString::fromUtf8(row.error))) << error.toStdString();
    }
}

TEST(MqttPayload, ItemStateAndResult)
{
    const qint64 ts = 1798113600123; // 2026-12-24T12:00:00.123Z
    EXPECT_EQ(ItemPayload(1234, true, Quality::Good, ts),
              "{\"value\":1234,\"quality\":\"good\",\"ts\":\"2026-12-24T12:00:00.123Z\"}");
    EXPECT_EQ(ItemPayload(-12, true, Quality::Stale, ts),
              "{\"value\":-12,\"quality\":\"stale\",\"ts\":\"2026-12-24T12:00:00.123Z\"}");
    EXPECT_EQ(ItemPayload(0, false, Quality::Bad, ts),
              "{\"value\":null,\"quality\":\"bad\",\"ts\":\"2026-12-24T12:00:00.123Z\"}");

    HostRequest given;
    given.id = 7;
    given.status = RequestStatus::GivenUp;
    given.code = 41;
    const QJsonObject r = QJsonDocument::fromJson(ResultPayload("D100", "42", given)).object();
    EXPECT_EQ(r.value("status").toString(), "given up");
    EXPECT_EQ(r.value("outcome").toString(), RequestOutcomeText(given));
    EXPECT_EQ(r.value("id").toInt(), 7);
    EXPECT_EQ(r.value("code").toInt(), 41);
}

struct UrlRow
{
    const char *url;
    bool ok;
    const char *host;
    int port;
    const char *prefix;
    const char *user;
    bool tls;
};

TEST(MqttOptions, Urls)
{
    const UrlRow rows[] = {
        { "mqtt://127.0.0.1/plant/line1", true, "127.0.0.1", 1883, "plant/line1", "", false },
        { "mqtts://broker.example/plant", true, "broker.example", 8883, "plant", "", true },
        { "mqtt://line1@[::1]:1884/a/b/c", true, "::1", 1884, "a/b/c", "line1", false },
        { "mqtt://u:secret@host/plant", false, "", 0, "", "", false },
        { "mqtt://host", false, "", 0, "", "", false },
        { "mqtt://host/", false, "", 0, "", "", false },
        { "mqtt://host/plant/", false, "", 0, "", "", false },
        { "mqtt://host/plant/#", false, "", 0, "", "", false },
        { "mqtt://host/a//b", false, "", 0, "", "", false },
        { "http://host/plant", false, "", 0, "", "", false },
    };
    for (const UrlRow &row : rows) {
        SCOPED_TRACE(row.url);
        MqttConfig config;
        QString error;
        ASSERT_EQ(ParseMqttUrl(QString::fromUtf8(row.url), &config, &error), row.ok)
            << error.toStdString();
        if (!row.ok) {
            EXPECT_TRUE(error.startsWith("--mqtt: ")) << error.toStdString();
            continue;
        }
        EXPECT_EQ(config.host, row.host);
        EXPECT_EQ(config.port, row.port);
        EXPECT_EQ(config.prefix, row.prefix);
        EXPECT_EQ(config.user, row.user);
        EXPECT_EQ(config.tls, row.tls);
    }
}

} // namespace
