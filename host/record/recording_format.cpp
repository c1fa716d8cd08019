#include "host/record/recording_format.h"

#include <QJsonDocument>
#include <cctype>
#include <cmath>

QString BytesToRecordText(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes);
}

bool RecordTextToBytes(const QString &text, QByteArray *bytes)
{
    for (const QChar c : text) {
        if (c.unicode() > 0xFF)
            return false;
    }
    *bytes = text.toLatin1();
    return true;
}

QByteArray RecordLine(const QJsonObject &object)
{
    const QByteArray json = QJsonDocument(object).toJson(QJsonDocument::Compact);
    // QJsonDocument writes U+0080..U+00FF as raw UTF-8 (lead byte C2 or C3) and DEL as itself;
    // written as \u escapes instead, a frame's bytes read the same in any editor.
    static const char kHex[] = "0123456789abcdef";
    QByteArray out;
    out.reserve(json.size() + 1);
    for (int i = 0; i < json.size(); ++i) {
        const auto c = static_cast<unsigned char>(json.at(i));
        int code = -1;
        if ((c == 0xC2 || c == 0xC3) && i + 1 < json.size()) {
            code = ((c & 0x03) << 6) | (static_cast<unsigned char>(json.at(i + 1)) & 0x3F);
            ++i;
        } else if (c == 0x7F) {
            code = 0x7F;
        }
        if (code < 0) {
            out.append(static_cast<char>(c));
            continue;
        }
        out.append("\\u00");
        out.append(kHex[code >> 4]);
        out.append(kHex[code & 0x0F]);
    }
    out.append('\n');
    return out;
}

QJsonObject ComInfoToJson(const ComInfo &info)
{
    QJsonArray reserved;
    for (int v : info.hostReserved0)
        reserved.append(v);
    reserved.append(info.hostReserved1);
    return QJsonObject {
        { QStringLiteral("blockSize"), info.blockSize },
        { QStringLiteral("stationNo"), info.stationNo },
        { QStringLiteral("retryLimit"), info.retryLimit },
        { QStringLiteral("multiStation"), info.multiStation },
        { QStringLiteral("hostParamA"), info.hostParamA },
        { QStringLiteral("hostParamB"), info.hostParamB },
        { QStringLiteral("writeMode"), info.writeMode },
        { QStringLiteral("callbackTag"), info.callbackTag },
        { QStringLiteral("hostReserved"), reserved },
    };
}

QJsonObject VarInfoToJson(const VarInfo &var)
{
    return QJsonObject {
        { QStringLiteral("ownerId"), var.ownerId },
        { QStringLiteral("itemId"), var.itemId },
        { QStringLiteral("operation"), var.operation },
        { QStringLiteral("hostParamA"), var.hostParamA },
        { QStringLiteral("hostParamB"), var.hostParamB },
        { QStringLiteral("reservedA"), var.reservedA },
        { QStringLiteral("regType"), var.regType },
        { QStringLiteral("hostText"), var.hostText },
        { QStringLiteral("reservedB"), var.reservedB },
        { QStringLiteral("start"), var.start },
        { QStringLiteral("station"), var.station },
        { QStringLiteral("count"), var.count },
        { QStringLiteral("stateA"), var.stateA },
        { QStringLiteral("stateB"), var.stateB },
        { QStringLiteral("data"), QString::fromLatin1(var.data.toHex()) },
    };
}

QJsonObject ReadItemToJson(const QString &text, const ReadItem &item)
{
    return QJsonObject {
        { QStringLiteral("text"), text },
        { QStringLiteral("regType"), item.regType },
        { QStringLiteral("start"), item.start },
        { QStringLiteral("count"), item.count },
        { QStringLiteral("station"), item.station },
        { QStringLiteral("hostText"), item.hostText },
    };
}

QJsonValue JsonFields::Get(const char *name, bool required)
{
    const QJsonValue value = m_object.value(QLatin1String(name));
    if (value.isUndefined() && required)
        Fail(QStringLiteral("field \"%1\" is missing").arg(QLatin1String(name)));
    return value;
}

void JsonFields::Fail(const QString &message)
{
    if (m_error.isEmpty())
        m_error = message;
}

qint64 JsonFields::WholeNumber(const QJsonValue &value, const QString &label, IntRange range)
{
    const double d = value.toDouble();
    if (!value.isDouble() || std::trunc(d) != d) {
        Fail(QStringLiteral("field \"%1\" is not a whole number").arg(label));
        return 0;
    }
    // Compared as doubles: a value far outside any range is not cast to an integer first.
    if (d < static_cast<double>(range.min) || d > static_cast<double>(range.max)) {
        Fail(QStringLiteral("field \"%1\" is %2, outside its range %3..%4")
                 .arg(label,
                      std::fabs(d) < 1e18 ? QString::number(static_cast<qint64>(d))
                                          : QString::number(d, 'g'))
                 .arg(range.min)
                 .arg(range.max));
        return 0;
    }
    return static_cast<qint64>(d);
}

qint64 JsonFields::Number(const char *name, IntRange range)
{
    const QJsonValue value = Get(name, true);
    if (value.isUndefined())
        return 0;
    return WholeNumber(value, QLatin1String(name), range);
}

qint64 JsonFields::NumberOr(const char *name, qint64 fallback, IntRange range)
{
    return m_object.contains(QLatin1String(name)) ? Number(name, range) : fallback;
}

bool JsonFields::BoolOr(const char *name, bool fallback)
{
    const QJsonValue value = Get(name, false);
    if (value.isUndefined())
        return fallback;
    if (!value.isBool())
        Fail(QStringLiteral("field \"%1\" is not true or false").arg(QLatin1String(name)));
    return value.toBool();
}

QString JsonFields::String(const char *name)
{
    const QJsonValue value = Get(name, true);
    if (!value.isUndefined() && !value.isString())
        Fail(QStringLiteral("field \"%1\" is not a string").arg(QLatin1String(name)));
    return value.toString();
}

QString JsonFields::StringOr(const char *name, const QString &fallback)
{
    return m_object.contains(QLatin1String(name)) ? String(name) : fallback;
}

QByteArray JsonFields::Bytes(const char *name)
{
    QByteArray bytes;
    if (!RecordTextToBytes(String(name), &bytes))
        Fail(QStringLiteral("field \"%1\" holds a character that is not a byte (above \\u00ff)")
                 .arg(QLatin1String(name)));
    return bytes;
}

QByteArray JsonFields::Hex(const char *name)
{
    const QString text = String(name);
    const QByteArray hex = text.toLatin1();
    bool ok = text.size() % 2 == 0;
    for (const char c : hex)
        ok = ok && std::isxdigit(static_cast<unsigned char>(c));
    if (!ok) {
        Fail(QStringLiteral("field \"%1\" is not hex digits").arg(QLatin1String(name)));
        return QByteArray();
    }
    return QByteArray::fromHex(hex);
}

QJsonObject JsonFields::Object(const char *name)
{
    const QJsonValue value = Get(name, true);
    if (!value.isUndefined() && !value.isObject())
        Fail(QStringLiteral("field \"%1\" is not an object").arg(QLatin1String(name)));
    return value.toObject();
}

QJsonArray JsonFields::Array(const char *name)
{
    const QJsonValue value = Get(name, true);
    if (!value.isUndefined() && !value.isArray())
        Fail(QStringLiteral("field \"%1\" is not a list").arg(QLatin1String(name)));
    return value.toArray();
}

ComInfo JsonFields::ToComInfo()
{
    ComInfo info;
    info.blockSize = Int("blockSize");
    info.stationNo = Int("stationNo");
    info.retryLimit = Int("retryLimit");
    info.multiStation = Int("multiStation");
    info.hostParamA = Int("hostParamA");
    info.hostParamB = Int("hostParamB");
    info.writeMode = Int("writeMode");
    info.callbackTag = Int("callbackTag");
    const QJsonArray reserved = m_object.value(QLatin1String("hostReserved")).toArray();
    for (int i = 0; i < 5 && i < reserved.size(); ++i) {
        const int v = static_cast<int>(
            WholeNumber(reserved.at(i), QStringLiteral("hostReserved[%1]").arg(i), kIntRange));
        if (i < 4)
            info.hostReserved0[i] = v;
        else
            info.hostReserved1 = v;
    }
    return info;
}

VarInfo JsonFields::ToVarInfo()
{
    VarInfo var;
    var.ownerId = Int("ownerId");
    var.itemId = Int("itemId");
    var.operation = Int("operation");
    var.hostParamA = IntOr("hostParamA", 0);
    var.hostParamB = IntOr("hostParamB", 0);
    var.reservedA = IntOr("reservedA", 0);
    var.regType = String("regType");
    var.hostText = StringOr("hostText");
    var.reservedB = IntOr("reservedB", 0);
    var.start = Int("start");
    var.station = Int("station");
    var.count = Int("count");
    var.stateA = IntOr("stateA", 0);
    var.stateB = IntOr("stateB", 0);
    if (m_object.contains(QLatin1String("data")))
        var.data = Hex("data");
    return var;
}

ReadItem JsonFields::ToReadItem(QString *text)
{
    ReadItem item;
    *text = String("text");
    item.regType = String("regType");
    item.start = Int("start");
    item.count = Int("count");
    item.station = static_cast<unsigned char>(Number("station", kByteRange));
    item.hostText = StringOr("hostText");
    return item;
}
