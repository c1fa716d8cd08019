#include "host/mqtt/mqtt_tag_payload.h"

#include "host/tags/tag_json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cmath>

QByteArray TagPayload(const Tag &tag, const TagValue &value, Quality quality,
                      const QByteArray &tsText)
{
    const QJsonObject o = TagSampleJson(tag, value, QLatin1String(QualityName(quality)),
                                        QString::fromLatin1(tsText));
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

bool TagSetValue(const Tag &tag, const QByteArray &payload, double *value, QString *valueText,
                 QString *error)
{
    const QByteArray text = payload.trimmed();
    if (text.isEmpty()) {
        *error = QStringLiteral("the payload is empty: send a number or {\"value\": N}");
        return false;
    }
    QString given = QString::fromUtf8(text.left(80));
    if (text.startsWith('{')) {
        QJsonParseError parseError;
        const QJsonDocument doc = QJsonDocument::fromJson(text, &parseError);
        const QJsonValue v = doc.object().value(QStringLiteral("value"));
        if (parseError.error != QJsonParseError::NoError || !doc.isObject()
            || !(v.isDouble() || v.isString() || v.isBool())) {
            *error = QStringLiteral("the payload is neither a number nor {\"value\": N}: '%1'")
                         .arg(given);
            return false;
        }
        given = v.isBool() ? (v.toBool() ? QStringLiteral("true") : QStringLiteral("false"))
            : v.isString() ? v.toString()
                           : QString::number(v.toDouble(), 'g', 17);
    }
    if (!ParseTagValue(tag, given, value, error))
        return false;
    *valueText = given;
    return true;
}

DiscoveryEntry TagDiscoveryConfig(const QString &prefix, const QString &nodeId, const Tag &tag,
                                  bool writable)
{
    const QString state = prefix + QLatin1Char('/') + tag.name;
    QJsonObject device;
    device.insert(QStringLiteral("identifiers"), QJsonArray { nodeId });
    device.insert(QStringLiteral("name"), prefix);
    device.insert(QStringLiteral("manufacturer"), QStringLiteral("Delta"));
    device.insert(QStringLiteral("model"), QStringLiteral("DVP PLC (dvp serve)"));

    QJsonObject o;
    o.insert(QStringLiteral("name"), tag.description.isEmpty() ? tag.name : tag.description);
    o.insert(QStringLiteral("unique_id"), nodeId + QLatin1Char('_') + DiscoveryId(tag.name));
    o.insert(QStringLiteral("state_topic"), state);
    o.insert(QStringLiteral("json_attributes_topic"), state);
    o.insert(QStringLiteral("availability_topic"), prefix + QStringLiteral("/status"));
    o.insert(QStringLiteral("payload_available"), QStringLiteral("online"));
    o.insert(QStringLiteral("payload_not_available"), QStringLiteral("offline"));
    o.insert(QStringLiteral("device"), device);

    DiscoveryEntry entry;
    if (tag.type == TagType::Bool) {
        entry.component = writable ? QStringLiteral("switch") : QStringLiteral("binary_sensor");
        o.insert(QStringLiteral("value_template"),
                 QStringLiteral("{{ 'ON' if value_json.value else 'OFF' }}"));
        if (writable) {
            o.insert(QStringLiteral("state_on"), QStringLiteral("ON"));
            o.insert(QStringLiteral("state_off"), QStringLiteral("OFF"));
            o.insert(QStringLiteral("payload_on"), QStringLiteral("true"));
            o.insert(QStringLiteral("payload_off"), QStringLiteral("false"));
        } else {
            o.insert(QStringLiteral("payload_on"), QStringLiteral("ON"));
            o.insert(QStringLiteral("payload_off"), QStringLiteral("OFF"));
        }
    } else {
        entry.component = writable ? QStringLiteral("number") : QStringLiteral("sensor");
        o.insert(QStringLiteral("value_template"), QStringLiteral("{{ value_json.value }}"));
        if (!tag.unit.isEmpty())
            o.insert(QStringLiteral("unit_of_measurement"), tag.unit);
        const QString deviceClass = DeviceClassOfUnit(tag.unit);
        if (!deviceClass.isEmpty())
            o.insert(QStringLiteral("device_class"), deviceClass);
        if (writable) {
            o.insert(QStringLiteral("min"), tag.min);
            o.insert(QStringLiteral("max"), tag.max);
            // One raw step of an integer (at least Home Assistant's 0.001), 0.001 for a float.
            const double step
                = tag.type == TagType::Float32 ? 0.001 : std::max(0.001, std::fabs(tag.scale.gain));
            o.insert(QStringLiteral("step"), step);
            o.insert(QStringLiteral("mode"), QStringLiteral("box"));
        } else {
            o.insert(QStringLiteral("state_class"), QStringLiteral("measurement"));
        }
    }
    if (writable)
        o.insert(QStringLiteral("command_topic"), state + QStringLiteral("/set"));
    entry.config = QJsonDocument(o).toJson(QJsonDocument::Compact);
    return entry;
}
