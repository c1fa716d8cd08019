#ifndef DVP_HOST_MQTT_MQTT_TAG_PAYLOAD_H
#define DVP_HOST_MQTT_MQTT_TAG_PAYLOAD_H

// The MQTT payloads of a tag (a [[tag]] table), as pure functions: its retained state
// PREFIX/TAG, a set's payload read in engineering units, and its Home Assistant discovery
// config with the unit and the device class it implies.

#include "host/mqtt/mqtt_payload.h"
#include "host/tags/tag.h"

#include <QByteArray>
#include <QString>

// {"value":12.5,"unit":"l","quality":"good","ts":"...Z","raw":12.5}: the value in engineering
// units (true/false for a bool, null when never read or not finite), "unit" only when the tag
// has one, "raw" as the PLC holds it.
QByteArray TagPayload(const Tag &tag, const TagValue &value, Quality quality,
                      const QByteArray &tsText);

// A set's payload as a value in engineering units: a number ("12.5", "-3e2"), {"value": 12.5}
// or {"value": "12.5"}; for a bool also true/false, on/off. *valueText is the value as given,
// for the result. false with *error in words otherwise.
bool TagSetValue(const Tag &tag, const QByteArray &payload, double *value, QString *valueText,
                 QString *error);

// The discovery entry of a tag: sensor or binary_sensor, number or switch when writable; the
// unit as unit_of_measurement, its device_class, the limits and step of a number.
DiscoveryEntry TagDiscoveryConfig(const QString &prefix, const QString &nodeId, const Tag &tag,
                                  bool writable);

#endif // DVP_HOST_MQTT_MQTT_TAG_PAYLOAD_H
