#include "host/tags/tag_toml.h"

#include <QFile>
#include <cmath>

namespace {

enum class KeyKind { Text, Flag, Number, Whole, Scale };

struct TagKey
{
    const char *name;
    KeyKind kind;
};

const TagKey kTagKeys[] = {
    { "name", KeyKind::Text },         { "address", KeyKind::Text },
    { "type", KeyKind::Text },         { "word-order", KeyKind::Text },
    { "scale", KeyKind::Scale },       { "unit", KeyKind::Text },
    { "description", KeyKind::Text },  { "group", KeyKind::Text },
    { "writable", KeyKind::Flag },     { "min", KeyKind::Number },
    { "max", KeyKind::Number },        { "deadband", KeyKind::Number },
    { "interval-ms", KeyKind::Whole },
};

} // namespace

QString TagKeysHelp()
{
    QStringList names;
    for (const TagKey &k : kTagKeys)
        names << QLatin1String(k.name);
    return names.join(QStringLiteral(", "));
}

#ifdef DVP_HAVE_TOML

namespace {

const TagKey *FindTagKey(const QString &name)
{
    for (const TagKey &k : kTagKeys) {
        if (name == QLatin1String(k.name))
            return &k;
    }
    return nullptr;
}

QString Text(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

QString TypeName(const toml::node &node)
{
    return Text(toml::impl::node_type_friendly_names[static_cast<int>(node.type())]);
}

TagPlace PlaceOfKey(const toml::key &key)
{
    return { static_cast<int>(key.source().begin.line),
             static_cast<int>(key.source().begin.column) };
}

TagPlace PlaceOf(const toml::node &node)
{
    return { static_cast<int>(node.source().begin.line),
             static_cast<int>(node.source().begin.column) };
}

QString PlaceText(const QString &path, const TagPlace &at)
{
    return QStringLiteral("%1:%2:%3").arg(path).arg(at.line).arg(at.column);
}

QString *TextField(TagSpec *spec, const QString &name)
{
    if (name == QLatin1String("name"))
        return &spec->name;
    if (name == QLatin1String("address"))
        return &spec->address;
    if (name == QLatin1String("type"))
        return &spec->type;
    if (name == QLatin1String("word-order"))
        return &spec->wordOrder;
    if (name == QLatin1String("unit"))
        return &spec->unit;
    if (name == QLatin1String("description"))
        return &spec->description;
    return &spec->group;
}

class Reader
{
public:
    Reader(const QString &path, QString *error)
        : m_path(path)
        , m_error(error)
    {
    }

    bool Fail(const toml::node &at, const QString &why) { return FailAt(PlaceOf(at), why); }

    bool FailAt(const TagPlace &at, const QString &why)
    {
        *m_error = QStringLiteral("%1: %2").arg(PlaceText(m_path, at), why);
        return false;
    }

    // A finite number, integer or float.
    bool Number(const toml::node &node, const QString &key, double *out)
    {
        if (const auto *i = node.as_integer()) {
            *out = static_cast<double>(i->get());
            return true;
        }
        if (const auto *f = node.as_floating_point()) {
            if (!std::isfinite(f->get()))
                return Fail(node, QStringLiteral("%1 must be a finite number").arg(key));
            *out = f->get();
            return true;
        }
        return Fail(node, QStringLiteral("%1 is a number, not %2").arg(key, TypeName(node)));
    }

    bool Pair(const toml::node &node, const QString &key, double out[2])
    {
        const auto *array = node.as_array();
        if (!array || array->size() != 2)
            return Fail(node,
                        QStringLiteral("%1 is an array of two numbers, [low, high]").arg(key));
        return Number(*array->get(0), key, &out[0]) && Number(*array->get(1), key, &out[1]);
    }

    bool Scale(const toml::node &node, TagSpec *spec)
    {
        const auto *table = node.as_table();
        if (!table)
            return Fail(
                node,
                QStringLiteral("scale is a table: { raw = [0, 4000], value = [0.0, 250.0] } "
                               "or { gain = 0.1, offset = -40 }"));
        bool points = false;
        bool linear = false;
        for (auto &&[key, value] : *table) {
            const QString k = Text(key.str());
            if (k == QLatin1String("raw") || k == QLatin1String("value")) {
                if (!Pair(value, QStringLiteral("scale.") + k,
                          k == QLatin1String("raw") ? spec->raw : spec->value))
                    return false;
                points = true;
            } else if (k == QLatin1String("gain") || k == QLatin1String("offset")) {
                if (!Number(value, QStringLiteral("scale.") + k,
                            k == QLatin1String("gain") ? &spec->gain : &spec->offset))
                    return false;
                linear = true;
            } else {
                return FailAt(PlaceOfKey(key),
                              QStringLiteral("unknown key 'scale.%1' (raw and value, or gain and "
                                             "offset)")
                                  .arg(k));
            }
            spec->places.insert(QStringLiteral("scale.") + k, PlaceOf(value));
        }
        if (points && linear)
            return Fail(node,
                        QStringLiteral("scale takes raw and value, or gain and offset, not "
                                       "both"));
        if (points && (!table->contains("raw") || !table->contains("value")))
            return Fail(node,
                        QStringLiteral("scale needs both raw = [r0, r1] and value = [v0, v1]"));
        if (!points && !linear)
            return Fail(node,
                        QStringLiteral("scale is empty: give raw and value, or gain and "
                                       "offset"));
        spec->scaleByPoints = points;
        return true;
    }

    bool Key(const toml::key &key, const toml::node &node, TagSpec *spec)
    {
        const QString name = Text(key.str());
        const TagKey *k = FindTagKey(name);
        if (!k)
            return FailAt(PlaceOfKey(key),
                          QStringLiteral("unknown key '%1' in a [[tag]] table (%2)")
                              .arg(name, TagKeysHelp()));
        spec->places.insert(name, PlaceOf(node));
        switch (k->kind) {
        case KeyKind::Text: {
            const auto *s = node.as_string();
            if (!s)
                return Fail(node,
                            QStringLiteral("%1 is a string, not %2").arg(name, TypeName(node)));
            *TextField(spec, name) = Text(s->get());
            return true;
        }
        case KeyKind::Flag: {
            const auto *b = node.as_boolean();
            if (!b)
                return Fail(
                    node, QStringLiteral("%1 is true or false, not %2").arg(name, TypeName(node)));
            spec->writable = b->get();
            return true;
        }
        case KeyKind::Number: {
            double v = 0;
            if (!Number(node, name, &v))
                return false;
            if (name == QLatin1String("min"))
                spec->min = v;
            else if (name == QLatin1String("max"))
                spec->max = v;
            else
                spec->deadband = v;
            return true;
        }
        case KeyKind::Whole: {
            const auto *i = node.as_integer();
            if (!i)
                return Fail(node,
                            QStringLiteral("%1 is an integer, not %2").arg(name, TypeName(node)));
            spec->intervalMs = i->get();
            return true;
        }
        case KeyKind::Scale:
            return Scale(node, spec);
        }
        return true;
    }

    bool Table(const toml::node &node, TagSpec *spec)
    {
        const auto *table = node.as_table();
        if (!table)
            return Fail(
                node,
                QStringLiteral("tag is written as [[tag]] tables, not %1").arg(TypeName(node)));
        spec->path = m_path;
        spec->at = PlaceOf(node);
        bool first = true;
        for (auto &&[key, value] : *table) {
            // The table's place is its first key's (toml++ keeps the keys sorted by name).
            const TagPlace at = PlaceOfKey(key);
            if (first || at.line < spec->at.line
                || (at.line == spec->at.line && at.column < spec->at.column))
                spec->at = at;
            first = false;
            if (!Key(key, value, spec))
                return false;
        }
        return true;
    }

private:
    QString m_path;
    QString *m_error;
};

} // namespace

bool ReadTagArray(const QString &path, const toml::node &node, QList<TagSpec> *specs,
                  QString *error)
{
    Reader reader(path, error);
    const auto *array = node.as_array();
    if (!array)
        return reader.Fail(node,
                           QStringLiteral("tag is written as [[tag]] tables (an array of "
                                          "tables), not [tag]"));
    specs->reserve(specs->size() + static_cast<int>(array->size()));
    for (const toml::node &element : *array) {
        TagSpec spec;
        if (!reader.Table(element, &spec))
            return false;
        specs->append(spec);
    }
    return true;
}

bool TagFilesSupported()
{
    return true;
}

bool LoadTagFile(const QString &path, QList<TagSpec> *specs, QString *error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("--tags: cannot read '%1': %2").arg(path, f.errorString());
        return false;
    }
    const QByteArray bytes = f.readAll();
    const std::string name = path.toStdString();
    toml::parse_result parsed
        = toml::parse(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())), name);
    if (!parsed) {
        const toml::parse_error &e = parsed.error();
        *error
            = QStringLiteral("%1: %2").arg(PlaceText(path,
                                                     { static_cast<int>(e.source().begin.line),
                                                       static_cast<int>(e.source().begin.column) }),
                                           Text(e.description()));
        return false;
    }
    const toml::node *tags = parsed.table().get("tag");
    if (!tags) {
        *error = QStringLiteral("--tags: %1 has no [[tag]] table").arg(path);
        return false;
    }
    return ReadTagArray(path, *tags, specs, error);
}

#else

bool TagFilesSupported()
{
    return false;
}

bool LoadTagFile(const QString &, QList<TagSpec> *, QString *error)
{
    *error = QStringLiteral("--tags: this dvp was built without toml++, so it reads no tags file");
    return false;
}

#endif
