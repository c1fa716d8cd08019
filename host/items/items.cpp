#include "host/items/items.h"

#include "host/driver/driver_api.h"

#include <QRegularExpression>
#include <QtEndian>
#include <algorithm>

namespace {

// The editor's address kind of a type: 0 bits, 1 words.
int AddrKind(const RegisterType &type)
{
    return type.kind == RegKind::Bit ? 0 : 1;
}

// The PLC's last element of the type ("32CV": counters 200..255), for messages.
int LastElement(const RegisterType &type)
{
    return type.kind == RegKind::Counter32 ? type.firstElement + type.areaUnits / 2 - 1
                                           : type.areaUnits - 1;
}

QString RangeText(const RegisterType &type)
{
    return QStringLiteral("%1..%2").arg(ElementName(type, type.firstElement),
                                        ElementName(type, LastElement(type)));
}

bool ParseInt(const QString &text, int *value)
{
    bool ok = false;
    const int v = text.toInt(&ok, 10);
    if (!ok || text.startsWith(QLatin1Char('+')) || text.startsWith(QLatin1Char('-')))
        return false;
    *value = v;
    return true;
}

} // namespace

QString Item::ElementName(int i) const
{
    const QString name = ::ElementName(*type, start + i);
    return stationWritten ? QString::number(station) + QLatin1Char('/') + name : name;
}

bool ParseItem(const DriverApi &api, const QString &text, const ItemOptions &options, Item *item,
               QString *error)
{
    Item parsed;
    parsed.text = text;
    parsed.station = options.defaultStation;
    QString rest = text.trimmed();
    if (rest.isEmpty()) {
        *error = QStringLiteral("empty item");
        return false;
    }
    const int slash = rest.indexOf(QLatin1Char('/'));
    if (slash >= 0) {
        if (!options.multiStation) {
            *error = QStringLiteral("item %1: a station prefix needs --multi-station").arg(text);
            return false;
        }
        int station = 0;
        if (!ParseInt(rest.left(slash), &station) || station < 0 || station > 255) {
            *error = QStringLiteral("item %1: the station must be 0..255").arg(text);
            return false;
        }
        parsed.station = station;
        parsed.stationWritten = true;
        rest = rest.mid(slash + 1);
    }
    const int colon = rest.indexOf(QLatin1Char(':'));
    if (colon >= 0) {
        if (!ParseInt(rest.mid(colon + 1), &parsed.count) || parsed.count < 1) {
            *error = QStringLiteral("item %1: the count after ':' must be a number of 1 or more")
                         .arg(text);
            return false;
        }
        rest = rest.left(colon);
    }
    parsed.type = RegisterTypeAtStart(rest);
    const QString address = parsed.type ? rest.mid(int(qstrlen(parsed.type->name))) : QString();
    if (!parsed.type || address.isEmpty() || !address.at(0).isDigit()) {
        // A known name with letters after it ("DX5") is no type either.
        *error = QStringLiteral("item %1: unknown register type (X Y M S T C D TV CV 32CV, "
                                "case as written)")
                     .arg(text);
        return false;
    }
    const QString typeName = QLatin1String(parsed.type->name);
    int element = -1;
    // The editor's check counts 32-bit counters like any word; its range is the editor's.
    const QString message = api.CheckAddrCorrect(typeName, address, element, parsed.count,
                                                 options.language, AddrKind(*parsed.type));
    if (!message.isEmpty()) {
        *error = QStringLiteral("item %1: %2").arg(text, message);
        return false;
    }
    parsed.start = api.AddrStringToInt(typeName, address);
    if (parsed.start < 0) {
        *error = QStringLiteral("item %1: not an address").arg(text);
        return false;
    }
    const qint64 last = static_cast<qint64>(parsed.start) + parsed.count - 1;
    // The mirror's areas are the PLC's devices: both ends must have a slot there.
    if (AreaSlot(*parsed.type, parsed.start) < 0 || AreaSlot(*parsed.type, last) < 0) {
        *error = QStringLiteral("item %1: outside the PLC's %2 (%3)")
                     .arg(text, typeName, RangeText(*parsed.type));
        return false;
    }
    *item = parsed;
    return true;
}

QList<ReadItem> ToReadItems(const QList<Item> &items)
{
    QList<ReadItem> list;
    for (const Item &item : items) {
        ReadItem r;
        r.regType = QLatin1String(item.type->name);
        r.start = item.start;
        r.count = item.count;
        r.station = static_cast<unsigned char>(item.station);
        r.hostText = item.text;
        list.append(r);
    }
    return list;
}

VarInfo OnceReadVar(const Item &item, int ownerId, int itemId)
{
    VarInfo var;
    var.ownerId = ownerId;
    var.itemId = itemId;
    var.operation = 0;
    var.regType = QLatin1String(item.type->name);
    var.start = item.start;
    var.count = item.count;
    var.station = item.station;
    var.hostText = item.text;
    return var;
}

QString BroadcastReadRefusal(const Item &item)
{
    return item.station == 0
        ? QStringLiteral("station 0 is the broadcast address: no PLC answers a read")
        : QString();
}

bool ParseValue(const Item &item, const QString &text, std::uint32_t *value, QString *error)
{
    const std::optional<std::int64_t> v = ParseValueNumber(*item.type, text);
    if (!v) {
        *error = item.IsBit()
            ? QStringLiteral("value %1: not a bit's value (0 or 1)").arg(text)
            : QStringLiteral("value %1: not a number (decimal, 0x hex without a sign, or "
                             "negative decimal)")
                  .arg(text);
        return false;
    }
    const std::optional<std::uint32_t> fitted = FitValue(*item.type, *v);
    if (!fitted) {
        const QString range = item.IsBit() ? QStringLiteral("0 or 1 for a bit")
            : item.IsCounter32() ? QStringLiteral("-2147483648..4294967295 for a 32-bit counter")
                                 : QStringLiteral("-32768..65535 for a 16-bit register");
        *error = QStringLiteral("value %1 does not fit %2: %3")
                     .arg(text, ::ElementName(*item.type, item.start), range);
        return false;
    }
    *value = *fitted;
    return true;
}

bool ParseWrite(const DriverApi &api, const QString &text, const ItemOptions &options,
                WriteRequest *write, QString *error)
{
    const int eq = text.indexOf(QLatin1Char('='));
    if (eq <= 0 || eq == text.size() - 1) {
        *error = QStringLiteral("--write %1: expected ITEM=VALUE, e.g. D100=5").arg(text);
        return false;
    }
    WriteRequest w;
    if (!ParseItem(api, text.left(eq), options, &w.item, error))
        return false;
    if (w.item.type->writeFunction == 0) {
        *error = QStringLiteral("--write %1: %2").arg(text, InputRefusal(w.item.text));
        return false;
    }
    w.valueText = text.mid(eq + 1);
    if (!ParseValue(w.item, w.valueText, &w.value, error))
        return false;
    *write = w;
    return true;
}

QString HexDigits(std::uint32_t value, int digits)
{
    return QStringLiteral("%1").arg(value, digits, 16, QLatin1Char('0')).toUpper();
}

QString HexText(std::uint32_t value, int digits)
{
    return QStringLiteral("0x") + HexDigits(value, digits);
}

QString InputRefusal(const QString &item)
{
    return QStringLiteral("%1 is an input: the PLC takes no writes to it").arg(item);
}

QByteArray HostBytes(const Item &item, const QVector<std::uint32_t> &values, bool multiStation)
{
    QByteArray bytes;
    for (const std::uint32_t v : values) {
        if (item.IsBit()) {
            bytes.append(v ? '\1' : '\0');
        } else if (item.IsCounter32()) {
            char b[4];
            if (multiStation) {
                // Half by half, the high half first, each low byte first.
                qToLittleEndian(static_cast<quint16>(v >> 16), b);
                qToLittleEndian(static_cast<quint16>(v & 0xFFFF), b + 2);
            } else {
                qToLittleEndian(static_cast<quint32>(v), b);
            }
            bytes.append(b, 4);
        } else {
            char b[2];
            qToLittleEndian(static_cast<quint16>(v), b);
            bytes.append(b, 2);
        }
    }
    return bytes;
}

QVector<std::uint32_t> ElementValues(const Item &item, const QByteArray &bytes, bool multiStation)
{
    QVector<std::uint32_t> values;
    const auto *p = reinterpret_cast<const uchar *>(bytes.constData());
    const int size = bytes.size();
    for (int i = 0; i < item.count; ++i) {
        if (item.IsBit()) {
            values.append(i < size && p[i] == 1 ? 1 : 0);
        } else if (item.IsCounter32()) {
            if (4 * i + 4 > size) {
                values.append(0);
            } else if (multiStation) {
                values.append(static_cast<std::uint32_t>(qFromLittleEndian<quint16>(p + 4 * i))
                                  << 16
                              | qFromLittleEndian<quint16>(p + 4 * i + 2));
            } else {
                values.append(qFromLittleEndian<quint32>(p + 4 * i));
            }
        } else {
            values.append(2 * i + 2 > size ? 0 : qFromLittleEndian<quint16>(p + 2 * i));
        }
    }
    return values;
}

QStringList ItemOverlaps(const QList<Item> &items)
{
    QStringList out;
    for (int i = 0; i < items.size(); ++i) {
        for (int j = i + 1; j < items.size(); ++j) {
            const Item &a = items.at(i);
            const Item &b = items.at(j);
            if (a.type != b.type || a.station != b.station)
                continue;
            const int first = std::max(a.start, b.start);
            const int last = std::min(a.start + a.count, b.start + b.count) - 1;
            if (first > last)
                continue;
            if (a.start == b.start && a.count == b.count) {
                out << QStringLiteral("%1 is named twice").arg(a.text);
                continue;
            }
            const QString shared = first == last
                ? a.ElementName(first - a.start)
                : QStringLiteral("%1..%2").arg(a.ElementName(first - a.start),
                                               a.ElementName(last - a.start));
            out << QStringLiteral("%1 and %2 overlap (%3 read twice)").arg(a.text, b.text, shared);
        }
    }
    return out;
}
