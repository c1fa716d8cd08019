#ifndef DVP_HOST_MQTT_MQTT_PAYLOAD_H
#define DVP_HOST_MQTT_MQTT_PAYLOAD_H

// The payloads of the MQTT front end, as pure functions of their input: an item's retained
// state, a set's payload read into the text a write takes, a set's result, and the Home
// Assistant discovery config of an element.

#include "host/poll/element_table.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

struct HostRequest;

// {"value":1234,"quality":"good","ts":"2026-12-24T12:00:00.123Z"}; the value is null when
// `hasValue` is false (never read). ts is when the value was read (UTC, milliseconds), or when
// the item was found bad.
QByteArray ItemPayload(qint64 value, bool hasValue, Quality quality, qint64 tsMsUtc);
// The same with ts already written out by UtcMsText: the elements of one answer share it.
QByteArray ItemPayload(qint64 value, bool hasValue, Quality quality, const QByteArray &tsText);
// "2026-12-24T12:00:00.123Z"
QByteArray UtcMsText(qint64 tsMsUtc);

// A set's payload as the text a write of one element takes: a number as text ("42", "-12",
// "0x1F") or {"value": N} with N a whole number or such a text. false with *error in words
// ("the payload is not a number: 'abc'") otherwise.
bool SetPayloadValue(const QByteArray &payload, QString *valueText, QString *error);

// {"item":"D100","value":"42","status":"served","outcome":"served","id":7,"code":0}: status is
// served, given up or refused; outcome the session's wording of it; id 0 and code 0 when the
// front end refused the set itself.
QByteArray ResultPayload(const QString &item, const QString &valueText, const HostRequest &request);

// What Home Assistant is told about one element: its component (sensor, binary_sensor; number
// or switch when writable) and the config document.
struct DiscoveryEntry
{
    QString component;
    QByteArray config;
};
struct DiscoveryItem
{
    QString key; // "D100", "2/D100"
    bool bit = false;
    bool writable = false;
    qint64 min = 0, max = 0; // the range a write takes, for a number
};
DiscoveryEntry DiscoveryConfig(const QString &prefix, const QString &nodeId,
                               const DiscoveryItem &item);
// A topic level out of a text: letters, digits, '_' and '-' kept, the rest as '_'.
QString DiscoveryId(const QString &text);

#endif // DVP_HOST_MQTT_MQTT_PAYLOAD_H
