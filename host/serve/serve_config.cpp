#include "host/serve/serve_config.h"

#include "host/tags/tag_toml.h" // with toml++, toml++ itself, without exceptions

#include <QFile>
#include <QRegularExpression>

namespace {

// What a key holds. Its value is checked by the option's own reader; here only its TOML type.
enum class Kind {
    Flag, // true or false
    Text, // a string
    Address, // a string, or a bare port number
    Whole, // an integer
    WholeOrWord, // an integer, or a string (a word such as "auto")
    Number, // an integer or a float
    Repeated, // an array of strings: the option once for each
    Joined, // an array of strings: the option once, comma-separated
};

struct KeyOption
{
    const char *table;
    const char *key;
    const char *option; // empty: the items
    Kind kind;
    LiveChange live = LiveChange::Restart; // who takes a new value while running
};

constexpr LiveChange kRestart = LiveChange::Restart;
constexpr LiveChange kItems = LiveChange::Items;
constexpr LiveChange kGateway = LiveChange::Gateway;
constexpr LiveChange kMqtt = LiveChange::Mqtt;
constexpr LiveChange kOpcua = LiveChange::Opcua;

const char kItemsOption[] = "";
// The root's array of [[tag]] tables, and its key among the others'.
const char kTagTables[] = "tag";

// clang-format off
const KeyOption kKeys[] = {
    { "line", "port", "port", Kind::Text },
    { "line", "baud", "baud", Kind::Whole },
    { "line", "data-bits", "data-bits", Kind::Whole },
    { "line", "parity", "parity", Kind::Text },
    { "line", "stop-bits", "stop-bits", Kind::Whole },
    { "line", "local-echo", "local-echo", Kind::Flag },
    { "driver", "library", "driver", Kind::Text },
    { "driver", "station", "station", Kind::Whole },
    { "driver", "multi-station", "multi-station", Kind::Flag },
    { "driver", "block-size", "block-size", Kind::WholeOrWord },
    { "driver", "retries", "retries", Kind::Whole },
    { "driver", "timeout-ms", "timeout-ms", Kind::Whole },
    { "driver", "lang", "lang", Kind::Text },
    { "poll", "items", kItemsOption, Kind::Repeated, kItems },
    { "poll", "scan-delay", "scan-delay", Kind::Whole },
    { "poll", "stale-age", "stale-age-ms", Kind::Whole },
    { "poll", "write-deadline", "write-deadline-ms", Kind::Whole },
    { "poll", "station-probe", "station-probe-ms", Kind::Whole },
    { "poll", "station-probe-max", "station-probe-max-ms", Kind::Whole },
    { "poll", "write", "write", Kind::Repeated },
    { "poll", "read-once", "read-once", Kind::Repeated },
    { "poll", "signed", "signed", Kind::Flag },
    { "poll", "hex", "hex", Kind::Flag },
    { "poll", "quiet", "quiet", Kind::Flag },
    { "poll", "trace", "trace", Kind::Flag },
    { "poll", "seconds", "seconds", Kind::Number },
    { "poll", "scans", "scans", Kind::Whole },
    { "serve", "read-only", "read-only", Kind::Flag },
    { "serve", "write-log", "write-log", Kind::Text },
    { "serve", "write-log-max-mb", "write-log-max-mb", Kind::Whole },
    { "page", "http", "http", Kind::Address },
    { "page", "token", "token", Kind::Text },
    { "page", "hosts", "http-hosts", Kind::Joined },
    { "modbus_tcp", "listen", "modbus-tcp", Kind::Address },
    { "modbus_tcp", "allow", "modbus-allow", Kind::Joined, kGateway },
    { "modbus_tcp", "max-clients", "modbus-max-clients", Kind::Whole, kGateway },
    { "modbus_tcp", "max-inflight", "modbus-max-inflight", Kind::Whole, kGateway },
    { "modbus_tcp", "idle", "modbus-idle", Kind::Whole, kGateway },
    { "modbus_tcp", "max-age", "max-age", Kind::Whole, kGateway },
    { "modbus_tcp", "answer-deadline", "modbus-answer-ms", Kind::Whole, kGateway },
    { "modbus_tcp", "learn", "modbus-learn", Kind::Whole, kGateway },
    { "modbus_tcp", "learn-ttl", "modbus-learn-ttl", Kind::Whole, kGateway },
    { "modbus_tcp", "threads", "modbus-threads", Kind::Whole },
    { "mqtt", "url", "mqtt", Kind::Text },
    { "mqtt", "password-file", "mqtt-password-file", Kind::Text },
    { "mqtt", "cafile", "mqtt-cafile", Kind::Text },
    { "mqtt", "cert", "mqtt-cert", Kind::Text },
    { "mqtt", "key", "mqtt-key", Kind::Text },
    { "mqtt", "writes", "mqtt-writes", Kind::Repeated, kMqtt },
    { "mqtt", "heartbeat", "mqtt-heartbeat", Kind::Whole, kMqtt },
    { "mqtt", "stats", "mqtt-stats", Kind::Whole, kMqtt },
    { "mqtt", "queue", "mqtt-queue", Kind::Whole },
    { "mqtt", "keepalive", "mqtt-keepalive", Kind::Whole },
    { "mqtt", "client-id", "mqtt-client-id", Kind::Text },
    { "mqtt", "discovery", "mqtt-discovery", Kind::Flag },
    { "mqtt", "discovery-prefix", "mqtt-discovery-prefix", Kind::Text },
    { "opcua", "listen", "opcua", Kind::Text },
    { "opcua", "line", "opcua-line", Kind::Text },
    { "opcua", "writes", "opcua-writes", Kind::Repeated, kOpcua },
    { "opcua", "max-sessions", "opcua-max-sessions", Kind::Whole },
    { "opcua", "max-subscriptions", "opcua-max-subscriptions", Kind::Whole },
    { "opcua", "max-monitored-items", "opcua-max-monitored-items", Kind::Whole },
    { "opcua", "max-message-size", "opcua-max-message-size", Kind::Whole },
    { "opcua", "write-timeout", "opcua-write-timeout", Kind::Whole },
    { "opcua", "security", "opcua-security", Kind::Joined },
    { "opcua", "cert", "opcua-cert", Kind::Text },
    { "opcua", "key", "opcua-key", Kind::Text },
    { "opcua", "state-dir", "opcua-state-dir", Kind::Text },
    { "opcua", "trust-dir", "opcua-trust-dir", Kind::Text },
    { "opcua", "users", "opcua-users", Kind::Text },
    { "opcua", "anonymous", "opcua-anonymous", Kind::Text },
};
// clang-format on

const char *KindName(Kind kind)
{
    switch (kind) {
    case Kind::Flag:
        return "true or false";
    case Kind::Text:
        return "a string";
    case Kind::Address:
        return "a string or a port number";
    case Kind::Whole:
        return "an integer";
    case Kind::WholeOrWord:
        return "an integer or a string";
    case Kind::Number:
        return "a number";
    case Kind::Repeated:
    case Kind::Joined:
        return "an array of strings";
    }
    return "";
}

QString KeyName(const KeyOption &k)
{
    return QStringLiteral("%1.%2").arg(QLatin1String(k.table), QLatin1String(k.key));
}

const KeyOption *FindKey(const QString &table, const QString &key)
{
    for (const KeyOption &k : kKeys) {
        if (table == QLatin1String(k.table) && key == QLatin1String(k.key))
            return &k;
    }
    return nullptr;
}

bool KnownTable(const QString &table)
{
    for (const KeyOption &k : kKeys) {
        if (table == QLatin1String(k.table))
            return true;
    }
    return false;
}

QString Place(const QString &path, int line, int column)
{
    return QStringLiteral("%1:%2:%3").arg(path).arg(line).arg(column);
}

} // namespace

#ifdef DVP_HAVE_TOML

namespace {

QString PlaceOf(const QString &path, const toml::source_region &at)
{
    return Place(path, static_cast<int>(at.begin.line), static_cast<int>(at.begin.column));
}

QString Text(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

// A TOML type as a value of it is called: "a string", "an integer", "a floating-point number".
QString TypeWithArticle(toml::node_type type)
{
    QString name = Text(toml::impl::node_type_friendly_names[static_cast<int>(type)]);
    if (type == toml::node_type::floating_point)
        name += QStringLiteral(" number");
    const bool vowel = QStringLiteral("aeiou").contains(name.at(0));
    return (vowel ? QStringLiteral("an ") : QStringLiteral("a ")) + name;
}

// The strings of an array (or one string), false with *error at the element that is not one.
bool ReadStrings(const QString &path, const QString &key, const toml::node &node, QStringList *out,
                 QString *error)
{
    if (const auto *one = node.as_string()) {
        *out << Text(one->get());
        return true;
    }
    const auto *array = node.as_array();
    if (!array)
        return false;
    for (const toml::node &element : *array) {
        const auto *text = element.as_string();
        if (!text) {
            *error
                = QStringLiteral("%1: %2 must be an array of strings, got %3 in it")
                      .arg(PlaceOf(path, element.source()), key, TypeWithArticle(element.type()));
            return false;
        }
        *out << Text(text->get());
    }
    return true;
}

// The value of one key as option values; false with *error when its TOML type is wrong.
bool ReadValue(const QString &path, const KeyOption &k, const toml::node &node,
               ConfigSetting *setting, QString *error)
{
    bool typeOk = true;
    switch (k.kind) {
    case Kind::Flag:
        setting->flag = true;
        if (const auto *b = node.as_boolean()) {
            if (b->get())
                setting->values << QString();
        } else {
            typeOk = false;
        }
        break;
    case Kind::Text:
        if (const auto *s = node.as_string())
            setting->values << Text(s->get());
        else
            typeOk = false;
        break;
    case Kind::Address:
        if (const auto *s = node.as_string())
            setting->values << Text(s->get());
        else if (const auto *i = node.as_integer())
            setting->values << QString::number(i->get());
        else
            typeOk = false;
        break;
    case Kind::Whole:
        if (const auto *i = node.as_integer())
            setting->values << QString::number(i->get());
        else
            typeOk = false;
        break;
    case Kind::WholeOrWord:
        if (const auto *i = node.as_integer())
            setting->values << QString::number(i->get());
        else if (const auto *s = node.as_string())
            setting->values << Text(s->get());
        else
            typeOk = false;
        break;
    case Kind::Number:
        if (const auto *i = node.as_integer())
            setting->values << QString::number(i->get());
        else if (const auto *f = node.as_floating_point())
            setting->values << QString::number(f->get(), 'g', 17);
        else
            typeOk = false;
        break;
    case Kind::Repeated:
    case Kind::Joined: {
        QStringList strings;
        if (!ReadStrings(path, KeyName(k), node, &strings, error)) {
            if (!error->isEmpty())
                return false;
            typeOk = false;
            break;
        }
        if (k.kind == Kind::Joined)
            setting->values << strings.join(QLatin1Char(','));
        else
            setting->values = strings;
        break;
    }
    }
    if (!typeOk) {
        *error = QStringLiteral("%1: %2 must be %3, got %4")
                     .arg(PlaceOf(path, node.source()), KeyName(k), QLatin1String(KindName(k.kind)),
                          TypeWithArticle(node.type()));
        return false;
    }
    return true;
}

bool LoadServeConfig(const QString &path, ServeConfigFile *out, QString *error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("--config: cannot read '%1': %2").arg(path, f.errorString());
        return false;
    }
    const QByteArray bytes = f.readAll();
    const std::string name = path.toStdString();
    toml::parse_result parsed
        = toml::parse(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())), name);
    if (!parsed) {
        const toml::parse_error &e = parsed.error();
        *error = QStringLiteral("%1: %2").arg(PlaceOf(path, e.source()), Text(e.description()));
        return false;
    }
    out->path = path;
    const toml::table &root = parsed.table();
    for (auto &&[tableKey, tableNode] : root) {
        const QString table = Text(tableKey.str());
        if (table == QLatin1String(kTagTables)) {
            if (!ReadTagArray(path, tableNode, &out->tags, error))
                return false;
            continue;
        }
        const toml::table *keys = tableNode.as_table();
        if (!keys || !KnownTable(table)) {
            *error = QStringLiteral("%1: unknown %2 '%3' (tables: line, driver, poll, serve, "
                                    "page, modbus_tcp, mqtt, opcua; [[tag]] tables)")
                         .arg(PlaceOf(path, tableKey.source()),
                              keys ? QStringLiteral("table") : QStringLiteral("key"), table);
            return false;
        }
        for (auto &&[key, node] : *keys) {
            const KeyOption *k = FindKey(table, Text(key.str()));
            if (!k) {
                *error = QStringLiteral("%1: unknown key '%2.%3'")
                             .arg(PlaceOf(path, key.source()), table, Text(key.str()));
                return false;
            }
            ConfigSetting setting;
            setting.key = KeyName(*k);
            setting.option = QLatin1String(k->option);
            setting.line = static_cast<int>(node.source().begin.line);
            setting.column = static_cast<int>(node.source().begin.column);
            if (!ReadValue(path, *k, node, &setting, error))
                return false;
            if (setting.option.isEmpty()) {
                out->items = setting.values;
                out->itemsLine = setting.line;
                out->itemsColumn = setting.column;
            } else {
                out->settings << setting;
            }
        }
    }
    return true;
}

} // namespace

bool ConfigFilesSupported()
{
    return true;
}

#else

namespace {

bool LoadServeConfig(const QString &, ServeConfigFile *, QString *error)
{
    *error = QStringLiteral("--config: this dvp was built without toml++, so it reads no config "
                            "file; give the options on the command line, or build it with "
                            "Debian's libtomlplusplus-dev (scripts/install-deps.sh --native-only)");
    return false;
}

} // namespace

bool ConfigFilesSupported()
{
    return false;
}

#endif

namespace {

// The file's settings as arguments, for the options the command line left out.
QStringList FileArguments(ServeConfigFile *file, const QCommandLineParser &commandLine)
{
    QStringList out;
    for (ConfigSetting &s : file->settings) {
        s.applied = !commandLine.isSet(s.option);
        if (!s.applied)
            continue;
        for (const QString &value : qAsConst(s.values)) {
            out << (s.flag ? QStringLiteral("--%1").arg(s.option)
                           : QStringLiteral("--%1=%2").arg(s.option, value));
        }
    }
    return out;
}

} // namespace

bool ParseServeArguments(QCommandLineParser &parser, const QStringList &args, ServeConfigFile *file,
                         QString *error)
{
    if (!parser.parse(args)) {
        *error = parser.errorText();
        return false;
    }
    const QString config = parser.isSet(QStringLiteral("check-config"))
        ? parser.value(QStringLiteral("check-config"))
        : parser.value(QStringLiteral("config"));
    if (config.isEmpty())
        return true;
    if (!LoadServeConfig(config, file, error))
        return false;
    QStringList merged { args.value(0) };
    merged << FileArguments(file, parser) << args.mid(1);
    // Items after a "--" so that none is read as an option.
    if (parser.positionalArguments().isEmpty() && !file->items.isEmpty())
        merged << QStringLiteral("--") << file->items;
    if (!parser.parse(merged)) {
        *error = QStringLiteral("%1: %2").arg(config, parser.errorText());
        return false;
    }
    return true;
}

QString PlaceConfigError(const ServeConfigFile &file, const QString &error)
{
    static const QRegularExpression option(QStringLiteral("--([a-z0-9-]+)"));
    // An item's error names the item as written.
    static const QRegularExpression item(QStringLiteral("^item ([^: ]+)"));
    const QRegularExpressionMatch i = item.match(error);
    // No items at all, where the file has an empty list: named where it stands.
    const bool noItems = error.startsWith(QLatin1String("nothing to do"))
        || error.startsWith(QLatin1String("name the items"));
    if ((i.hasMatch() && file.items.contains(i.captured(1)))
        || (noItems && file.itemsLine > 0 && file.items.isEmpty()))
        return QStringLiteral("%1: poll.items: %2")
            .arg(Place(file.path, file.itemsLine, file.itemsColumn), error);
    const QRegularExpressionMatch m = option.match(error);
    if (!m.hasMatch())
        return error;
    for (const ConfigSetting &s : file.settings) {
        if (s.applied && s.option == m.captured(1))
            return QStringLiteral("%1: %2: %3")
                .arg(Place(file.path, s.line, s.column), s.key, error);
    }
    return error;
}

QString DescribeSettings(const QCommandLineParser &parser, const ServeConfigFile &file)
{
    QString out = QStringLiteral("# the settings in force; what is not here keeps its default\n");
    const auto from = [&file](const QString &option) {
        for (const ConfigSetting &s : file.settings) {
            if (s.option == option)
                return s.applied ? Place(file.path, s.line, s.column)
                                 : QStringLiteral("command line");
        }
        return QStringLiteral("command line");
    };
    QString table;
    for (const KeyOption &k : kKeys) {
        const QString option = QLatin1String(k.option);
        QString value;
        QString source;
        if (option.isEmpty()) {
            if (parser.positionalArguments().isEmpty())
                continue;
            QStringList quoted;
            for (const QString &item : parser.positionalArguments())
                quoted << QStringLiteral("\"%1\"").arg(item);
            value = QStringLiteral("[%1]").arg(quoted.join(QStringLiteral(", ")));
            source = file.items == parser.positionalArguments() && !file.items.isEmpty()
                ? Place(file.path, file.itemsLine, file.itemsColumn)
                : QStringLiteral("command line");
        } else {
            if (!parser.isSet(option))
                continue;
            source = from(option);
            if (k.kind == Kind::Flag) {
                value = QStringLiteral("true");
            } else if (k.kind == Kind::Repeated || k.kind == Kind::Joined) {
                const QStringList values = k.kind == Kind::Joined
                    ? parser.value(option).split(QLatin1Char(','))
                    : parser.values(option);
                QStringList quoted;
                for (const QString &v : values)
                    quoted << QStringLiteral("\"%1\"").arg(v);
                value = QStringLiteral("[%1]").arg(quoted.join(QStringLiteral(", ")));
            } else if (k.kind == Kind::Whole || k.kind == Kind::Number) {
                value = parser.value(option);
            } else if (option == QLatin1String("token")) {
                value = QStringLiteral("\"(set)\"");
            } else {
                value = QStringLiteral("\"%1\"").arg(parser.value(option));
            }
        }
        if (table != QLatin1String(k.table)) {
            table = QLatin1String(k.table);
            out += QStringLiteral("[%1]\n").arg(table);
        }
        out += QStringLiteral("%1 = %2  # %3\n").arg(QLatin1String(k.key), value, source);
    }
    return out;
}

ConfigValues KeyValues(const QCommandLineParser &parser, const ServeConfigFile &file)
{
    ConfigValues out;
    if (!file.tags.isEmpty()) {
        QStringList tags;
        for (const TagSpec &spec : file.tags)
            tags << spec.Canonical();
        out.insert(QLatin1String(kTagTables), tags);
    }
    for (const KeyOption &k : kKeys) {
        const QString option = QLatin1String(k.option);
        if (option.isEmpty())
            out.insert(KeyName(k), parser.positionalArguments());
        else if (parser.isSet(option))
            out.insert(KeyName(k), parser.values(option));
    }
    return out;
}

QStringList ChangedKeys(const ConfigValues &before, const ConfigValues &after)
{
    QStringList out;
    QStringList keys { QLatin1String(kTagTables) };
    for (const KeyOption &k : kKeys)
        keys << KeyName(k);
    for (const QString &key : qAsConst(keys)) {
        if (before.contains(key) != after.contains(key) || before.value(key) != after.value(key))
            out << key;
    }
    return out;
}

LiveChange AppliesWhileRunning(const QString &key)
{
    if (key == QLatin1String(kTagTables))
        return kItems;
    for (const KeyOption &k : kKeys) {
        if (KeyName(k) == key)
            return k.live;
    }
    return kRestart;
}

QString ConfigKeysHelp()
{
    QString out = QStringLiteral("Config file keys (--config FILE, TOML), each the option beside "
                                 "it; an option on the command line wins over its key:\n");
    QString table;
    QStringList line;
    const auto flush = [&] {
        if (!line.isEmpty())
            out += QStringLiteral("  [%1] %2\n").arg(table, line.join(QStringLiteral(", ")));
        line.clear();
    };
    for (const KeyOption &k : kKeys) {
#ifndef DVP_HAVE_MQTT
        // The keys of a front end this dvp has not are read (and refused, as its options are)
        // but not offered.
        if (QLatin1String(k.table) == QLatin1String("mqtt"))
            continue;
#endif
#ifndef DVP_HAVE_OPCUA
        if (QLatin1String(k.table) == QLatin1String("opcua"))
            continue;
#endif
        if (table != QLatin1String(k.table)) {
            flush();
            table = QLatin1String(k.table);
        }
        line
            << (*k.option
                    ? QStringLiteral("%1 (--%2)").arg(QLatin1String(k.key), QLatin1String(k.option))
                    : QStringLiteral("%1 (the ITEMs)").arg(QLatin1String(k.key)));
    }
    flush();
    out += QStringLiteral("  [[tag]] tables, one a tag: %1 (see dvp.md)\n").arg(TagKeysHelp());
    return out;
}
