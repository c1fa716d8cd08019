#include "host/mqtt/mqtt_payload.h"

#include "host/poll/poll_session.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>

QByteArray UtcMsText(qint64 tsMsUtc)
{
    return QDateTime::fromMSecsSinceEpoch(tsMsUtc, Qt::UTC)
        .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"))
        .toLatin1();
}

QByteArray ItemPayload(qint64 value, bool hasValue, Quality quality, qint64 tsMsUtc)
{
    return ItemPayload(value, hasValue, quality, UtcMsText(tsMsUtc));
}

QByteArray ItemPayload(qint64 value, bool hasValue, Quality quality, const QByteArray &tsText)
{
    // Built by hand: it is the hot path (every changed element of every answer), and its three
    // fields never need escaping.
    QByteArray out;
    out.reserve(72);
    out += "{\"value\":";
    out += hasValue ? QByteArray::number(value) : QByteArray("null");
    out += ",\"quality\":\"";
    out += QualityName(quality);
    out += "\",\"ts\":\"";
    out += tsText;
    out += "\"}";
    return out;
}

bool SetPayloadValue(const QByteArray &payload, QString *valueText, QString *error)
{
    const QByteArray text = payload.trimmed();
    if (text.isEmpty()) {
        *error = QStringLiteral("the payload is empty: send a number or {\"value\": N}");
        return false;
    }
    if (!text.startsWith('{')) {
        *valueText = QString::fromUtf8(text);
        return true;
    }
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &parseError);
    const QJsonValue value = doc.object().value(QStringLiteral("value"));
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()
        || (!value.isDouble() && !value.isString())) {
        *error = QStringLiteral("the payload is neither a number nor {\"value\": N}: '%1'")
                     .arg(QString::fromUtf8(text.left(80)));
        return false;
    }
    if (value.isString()) {
        *valueText = value.toString();
        return true;
    }
    const double number = value.toDouble();
    if (std::floor(number) != number || std::fabs(number) > 9007199254740992.0) {
        *error = QStringLiteral("value %1: not a whole number").arg(number, 0, 'g', 17);
        return false;
    }
    *valueText = QString::number(static_cast<qint64>(number));
    return true;
}

QByteArray ResultPayload(const QString &item, const QString &valueText, const HostRequest &request)
{
    QJsonObject o;
    o.insert(QStringLiteral("item"), item);
    o.insert(QStringLiteral("value"), valueText);
    o.insert(QStringLiteral("status"), QLatin1String(RequestStatusName(request.status)));
    o.insert(QStringLiteral("outcome"), RequestOutcomeText(request));
    o.insert(QStringLiteral("id"), request.id);
    o.insert(QStringLiteral("code"), request.code);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QString DiscoveryId(const QString &text)
{
    QString out;
    for (const QChar c : text)
        out += (c.isLetterOrNumber() && c.unicode() < 128) || c == QLatin1Char('-')
                || c == QLatin1Char('_')
            ? c
            : QLatin1Char('_');
    return out;
}

DiscoveryEntry DiscoveryConfig(const QString &prefix, const QString &nodeId,
                               const DiscoveryItem &item)
{
    const QString state = prefix + QLatin1Char('/') + item.key;
    QJsonObject device;
    device.insert(QStringLiteral("identifiers"), QJsonArray { nodeId });
    device.insert(QStringLiteral("name"), prefix);
    device.insert(QStringLiteral("manufacturer"), QStringLiteral("Delta"));
    device.insert(QStringLiteral("model"), QStringLiteral("DVP PLC (dvp serve)"));

    QJsonObject o;
    o.insert(QStringLiteral("name"), item.key);
    o.insert(QStringLiteral("unique_id"), nodeId + QLatin1Char('_') + DiscoveryId(item.key));
    o.insert(QStringLiteral("state_topic"), state);
    o.insert(QStringLiteral("value_template"), QStringLiteral("{{ value_json.value }}"));
    // The quality and the time of the read show as the entity's attributes.
    o.insert(QStringLiteral("json_attributes_topic"), state);
    o.insert(QStringLiteral("availability_topic"), prefix + QStringLiteral("/status"));
    o.insert(QStringLiteral("payload_available"), QStringLiteral("online"));
    o.insert(QStringLiteral("payload_not_available"), QStringLiteral("offline"));
    o.insert(QStringLiteral("device"), device);

    DiscoveryEntry entry;
    if (item.bit) {
        entry.component
            = item.writable ? QStringLiteral("switch") : QStringLiteral("binary_sensor");
        o.insert(QStringLiteral("payload_on"), QStringLiteral("1"));
        o.insert(QStringLiteral("payload_off"), QStringLiteral("0"));
        if (item.writable) {
            o.insert(QStringLiteral("state_on"), QStringLiteral("1"));
            o.insert(QStringLiteral("state_off"), QStringLiteral("0"));
        }
    } else {
        entry.component = item.writable ? QStringLiteral("number") : QStringLiteral("sensor");
        if (item.writable) {
            o.insert(QStringLiteral("min"), static_cast<double>(item.min));
            o.insert(QStringLiteral("max"), static_cast<double>(item.max));
            o.insert(QStringLiteral("mode"), QStringLiteral("box"));
        } else {
            o.insert(QStringLiteral("state_class"), QStringLiteral("measurement"));
        }
    }
    if (item.writable)
        o.insert(QStringLiteral("command_topic"), state + QStringLiteral("/set"));
    entry.config = QJsonDocument(o).toJson(QJsonDocument::Compact);
    return entry;
}
