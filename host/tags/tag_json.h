#ifndef DVP_HOST_TAGS_TAG_JSON_H
#define DVP_HOST_TAGS_TAG_JSON_H

// A tag as JSON, the same for every front end that speaks it (MQTT's payloads, the page's API):
// its configuration, and its value with the raw reading, quality and time. And the Home
// Assistant device class a unit implies.

#include "host/tags/tag.h"

#include <QJsonObject>
#include <QJsonValue>

// The value: true/false for a bool, else the number; null when never read or not finite.
QJsonValue TagValueJson(const Tag &tag, const TagValue &value);
// The raw reading: 0/1, the integer, or the float; null when never read or not finite.
QJsonValue TagRawJson(const Tag &tag, const TagValue &value);

// {"value": 12.5, "unit": "l", "quality": "good", "ts": "...", "raw": 12.5}: "unit" only when
// the tag has one, "ts" only when given (the read's time as the front end words it).
QJsonObject TagSampleJson(const Tag &tag, const TagValue &value, const QString &quality,
                          const QString &ts);

// The tag as configured: name, address, type, unit, description, group, writable, min, max
// (not for bools), deadband, intervalMs, wordOrder (pairs), scale {gain, offset} (when scaled).
QJsonObject TagConfigJson(const Tag &tag);

// Home Assistant's device_class for a unit ("°C" temperature, "l" volume, "bar" pressure, "V"
// voltage, ...), empty when the unit implies none.
QString DeviceClassOfUnit(const QString &unit);

#endif // DVP_HOST_TAGS_TAG_JSON_H
