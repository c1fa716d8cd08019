// A tag's MQTT payloads as tables: its retained state, a set's payload in engineering units,
// and its Home Assistant discovery config with the unit and device class.

#include "host/mqtt/mqtt_tag_payload.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

namespace {

Tag MakeTag(const char *name, TagType type, const char *reg, int start, int count = 1)
{
    Tag t;
    t.name = QLatin1String(name);
    t.item.type = FindRegisterType(QLatin1String(reg));
    t.item.start = start;
    t.item.count = count;
    t.item.station = 1;
    t.item.text = t.item.ElementName(0);
    t.address = t.item.text;
    t.type = type;
    ScaledRange(t, &t.min, &t.max);
    return t;
}

QJsonObject Json(const QByteArray &bytes)
{
    return QJsonDocument::fromJson(bytes).object();
}

TEST(MqttTagPayload, StateCarriesTheValueInEngineeringUnitsAndTheRaw)
{
    Tag level = MakeTag("tank_level", TagType::Uint16, "D", 200);
    level.scale = *TagScale::FromPoints(0, 4000, 0, 250);
    level.unit = QStringLiteral("l");
    const QByteArray ts("2027-01-04T02:00:00.000Z");
    EXPECT_EQ(
        TagPayload(level, DecodeTag(level, QVector<std::uint32_t> { 200 }), Quality::Good, ts),
        QByteArray(R"({"quality":"good","raw":200,"ts":"2027-01-04T02:00:00.000Z",)"
                   R"("unit":"l","value":12.5})"));
    const Tag f = MakeTag("f", TagType::Float32, "D", 0, 2);
    EXPECT_EQ(TagPayload(f, TagValue(), Quality::Bad, ts),
              QByteArray(R"({"quality":"bad","raw":null,"ts":"2027-01-04T02:00:00.000Z",)"
                         R"("value":null})"));
    const Tag run = MakeTag("run", TagType::Bool, "M", 0);
    EXPECT_EQ(
        Json(TagPayload(run, DecodeTag(run, QVector<std::uint32_t> { 1 }), Quality::Stale, ts))
            .value(QStringLiteral("value")),
        QJsonValue(true));
}

TEST(MqttTagPayload, SetsAreReadInEngineeringUnits)
{
    const Tag level = MakeTag("level", TagType::Float32, "D", 200, 2);
    const Tag run = MakeTag("run", TagType::Bool, "M", 0);
    const struct
    {
        const Tag *tag;
        const char *payload;
        bool ok;
        double value;
        const char *text; // the value as given, or a part of the error
    } cases[] = {
        { &level, "12.5", true, 12.5, "12.5" },
        { &level, " -3e2 ", true, -300, "-3e2" },
        { &level, R"({"value": 12.5})", true, 12.5, "12.5" },
        { &level, R"({"value": "7"})", true, 7, "7" },
        { &level, "abc", false, 0, "'abc' is not a number" },
        { &level, "", false, 0, "the payload is empty" },
        { &level, R"({"v": 1})", false, 0, "neither a number nor" },
        { &run, "true", true, 1, "true" },
        { &run, "OFF", true, 0, "OFF" },
        { &run, R"({"value": true})", true, 1, "true" },
        { &run, "2", false, 0, "is not a bool" },
    };
    for (const auto &c : cases) {
        double value = -1;
        QString text;
        QString error;
        const bool ok = TagSetValue(*c.tag, QByteArray(c.payload), &value, &text, &error);
        EXPECT_EQ(ok, c.ok) << c.payload;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.payload;
            EXPECT_EQ(text, QLatin1String(c.text)) << c.payload;
        } else {
            EXPECT_TRUE(error.contains(QLatin1String(c.text))) << error.toStdString();
        }
    }
}

TEST(MqttTagPayload, DiscoveryCarriesTheUnitAndTheDeviceClass)
{
    Tag temp = MakeTag("oven_temp", TagType::Int16, "D", 10);
    temp.scale.gain = 0.1;
    temp.unit = QString::fromUtf8("°C");
    temp.description = QStringLiteral("Oven temperature");
    temp.min = 0;
    temp.max = 300;
    DiscoveryEntry e
        = TagDiscoveryConfig(QStringLiteral("plant/line1"), QStringLiteral("dvp"), temp, true);
    EXPECT_EQ(e.component, QStringLiteral("number"));
    QJsonObject o = Json(e.config);
    EXPECT_EQ(o.value(QStringLiteral("name")), QJsonValue(QStringLiteral("Oven temperature")));
    EXPECT_EQ(o.value(QStringLiteral("state_topic")),
              QJsonValue(QStringLiteral("plant/line1/oven_temp")));
    EXPECT_EQ(o.value(QStringLiteral("command_topic")),
              QJsonValue(QStringLiteral("plant/line1/oven_temp/set")));
    EXPECT_EQ(o.value(QStringLiteral("unit_of_measurement")), QJsonValue(QString::fromUtf8("°C")));
    EXPECT_EQ(o.value(QStringLiteral("device_class")), QJsonValue(QStringLiteral("temperature")));
    EXPECT_EQ(o.value(QStringLiteral("min")), QJsonValue(0));
    EXPECT_EQ(o.value(QStringLiteral("max")), QJsonValue(300));
    EXPECT_EQ(o.value(QStringLiteral("step")), QJsonValue(0.1));

    Tag speed = MakeTag("speed", TagType::Uint16, "D", 11);
    speed.unit = QStringLiteral("rpm");
    e = TagDiscoveryConfig(QStringLiteral("p"), QStringLiteral("dvp"), speed, false);
    EXPECT_EQ(e.component, QStringLiteral("sensor"));
    o = Json(e.config);
    EXPECT_FALSE(o.contains(QStringLiteral("device_class")));
    EXPECT_EQ(o.value(QStringLiteral("state_class")), QJsonValue(QStringLiteral("measurement")));

    const Tag run = MakeTag("run", TagType::Bool, "M", 0);
    EXPECT_EQ(TagDiscoveryConfig(QStringLiteral("p"), QStringLiteral("dvp"), run, true).component,
              QStringLiteral("switch"));
    EXPECT_EQ(TagDiscoveryConfig(QStringLiteral("p"), QStringLiteral("dvp"), run, false).component,
              QStringLiteral("binary_sensor"));
}

} // namespace
