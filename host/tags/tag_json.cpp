#include "host/tags/tag_json.h"

#include <cmath>

namespace {

struct UnitClass
{
    const char *unit; // UTF-8
    const char *deviceClass;
};

// Home Assistant's sensor device classes and the units it accepts for them, as it spells them
// ("L", not "l": a unit it does not accept for a class makes the entity fail).
const UnitClass kUnitClasses[] = {
    { "°C", "temperature" },
    { "°F", "temperature" },
    { "K", "temperature" },
    { "L", "volume" },
    { "mL", "volume" },
    { "m³", "volume" },
    { "gal", "volume" },
    { "L/min", "volume_flow_rate" },
    { "m³/h", "volume_flow_rate" },
    { "bar", "pressure" },
    { "mbar", "pressure" },
    { "Pa", "pressure" },
    { "hPa", "pressure" },
    { "kPa", "pressure" },
    { "psi", "pressure" },
    { "V", "voltage" },
    { "mV", "voltage" },
    { "A", "current" },
    { "mA", "current" },
    { "W", "power" },
    { "kW", "power" },
    { "Wh", "energy" },
    { "kWh", "energy" },
    { "Hz", "frequency" },
    { "kHz", "frequency" },
    { "kg", "weight" },
    { "g", "weight" },
    { "mm", "distance" },
    { "cm", "distance" },
    { "m", "distance" },
    { "km", "distance" },
    { "m/s", "speed" },
    { "km/h", "speed" },
    { "s", "duration" },
    { "min", "duration" },
    { "h", "duration" },
    { "ms", "duration" },
};

} // namespace

QJsonValue TagValueJson(const Tag &tag, const TagValue &value)
{
    if (!value.valid || !std::isfinite(value.value))
        return QJsonValue(QJsonValue::Null);
    if (tag.type == TagType::Bool)
        return QJsonValue(value.value != 0);
    return QJsonValue(value.value);
}

QJsonValue TagRawJson(const Tag &, const TagValue &value)
{
    if (!value.valid || !std::isfinite(value.raw))
        return QJsonValue(QJsonValue::Null);
    return QJsonValue(value.raw);
}

QJsonObject TagSampleJson(const Tag &tag, const TagValue &value, const QString &quality,
                          const QString &ts)
{
    QJsonObject o;
    o.insert(QStringLiteral("value"), TagValueJson(tag, value));
    if (!tag.unit.isEmpty())
        o.insert(QStringLiteral("unit"), tag.unit);
    o.insert(QStringLiteral("quality"), quality);
    if (!ts.isEmpty())
        o.insert(QStringLiteral("ts"), ts);
    o.insert(QStringLiteral("raw"), TagRawJson(tag, value));
    return o;
}

QJsonObject TagConfigJson(const Tag &tag)
{
    QJsonObject o;
    o.insert(QStringLiteral("name"), tag.name);
    o.insert(QStringLiteral("address"), tag.address);
    o.insert(QStringLiteral("type"), QLatin1String(TagTypeName(tag.type)));
    o.insert(QStringLiteral("unit"), tag.unit);
    o.insert(QStringLiteral("description"), tag.description);
    o.insert(QStringLiteral("group"), tag.group);
    o.insert(QStringLiteral("writable"), tag.writable);
    if (tag.type != TagType::Bool) {
        o.insert(QStringLiteral("min"), tag.min);
        o.insert(QStringLiteral("max"), tag.max);
        o.insert(QStringLiteral("deadband"), tag.deadband);
    }
    o.insert(QStringLiteral("intervalMs"), tag.intervalMs);
    if (tag.Is32Bit() && !tag.item.IsCounter32())
        o.insert(QStringLiteral("wordOrder"), QLatin1String(WordOrderName(tag.wordOrder)));
    if (!tag.scale.IsIdentity()) {
        QJsonObject scale;
        scale.insert(QStringLiteral("gain"), tag.scale.gain);
        scale.insert(QStringLiteral("offset"), tag.scale.offset);
        o.insert(QStringLiteral("scale"), scale);
    }
    return o;
}

QString DeviceClassOfUnit(const QString &unit)
{
    for (const UnitClass &u : kUnitClasses) {
        if (unit == QString::fromUtf8(u.unit))
            return QLatin1String(u.deviceClass);
    }
    return QString();
}
