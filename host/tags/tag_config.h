#ifndef DVP_HOST_TAGS_TAG_CONFIG_H
#define DVP_HOST_TAGS_TAG_CONFIG_H

// The config file's [[tag]] tables: read (tag_toml.h turns a TOML array into TagSpecs, keeping
// every key's place), then resolved into Tags through the driver's address services with every
// rule checked, each refusal one line "FILE:LINE:COLUMN: tag NAME: why". dvp serve reads them
// from its --config file, dvp poll from --tags FILE (the same file serves both).
//
//   [[tag]]
//   name = "tank_level"          # required: [A-Za-z0-9_-], unique among all tags
//   address = "D200"             # required: an item of one value, "2/D200", a bit "D100.3"
//   type = "float32"             # bool int16 uint16 int32 uint32 float32; default: the raw
//                                # reading of the address (bool, uint16, uint32 for 32CV)
//   word-order = "low-first"     # or "high-first"; pairs of registers only
//   scale = { raw = [0, 4000], value = [0.0, 250.0] }   # or { gain = 0.1, offset = -40 }
//   unit = "l"
//   description = "Tank 1 level"
//   group = "Tank 1"
//   writable = true              # default false; read-only serving still wins
//   min = 0.0                    # write limits in engineering units; default the type's range
//   max = 250.0
//   deadband = 0.5               # publish a change only beyond it; default 0 (any change)
//   interval-ms = 5000           # read this often; at least 100 and above poll.scan-delay
//
// A tag of a pair type on a register address without a count takes the register and the next
// ("D200" is D200:2); a count, when written, must be the type's.

#include "host/items/items.h"
#include "host/tags/tag.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

class DriverApi;

struct TagPlace
{
    int line = 0;
    int column = 0;
};

// One [[tag]] table as the file wrote it: the keys given, with the places of their values.
struct TagSpec
{
    QString path;
    TagPlace at; // the table's first key
    QHash<QString, TagPlace> places; // every key given
    QString name;
    QString address;
    QString type;
    QString wordOrder;
    QString unit;
    QString description;
    QString group;
    bool writable = false;
    bool scaleByPoints = false; // raw = [r0, r1], value = [v0, v1]
    double raw[2] = { 0, 0 };
    double value[2] = { 0, 0 };
    double gain = 1;
    double offset = 0;
    std::optional<double> min;
    std::optional<double> max;
    std::optional<double> deadband;
    std::optional<qint64> intervalMs;

    bool Has(const char *key) const { return places.contains(QLatin1String(key)); }
    // Every value given, in one text: two specs with the same text make the same tag.
    QString Canonical() const;
};

// The keys of a [[tag]] table, for messages and --help: "name, address, type, ...".
QString TagKeysHelp();

// Whether this dvp reads TOML files.
bool TagFilesSupported();

// The [[tag]] tables of a file; its other tables (a dvp serve config file's settings and
// items) are left alone, so the service's file serves as a tags file. false with one line in
// *error.
bool LoadTagFile(const QString &path, QList<TagSpec> *specs, QString *error);

// What the tags are checked against besides the addresses.
struct TagContext
{
    ItemOptions items; // stations and the driver's language
    int scanDelayMs = 0; // poll.scan-delay: an interval must lie above it
    int blockSize = 16; // a writable pair needs 2 or more to go as one request
    bool isSigned = false; // poll.signed: the default types read signed
};

// Resolves the specs into tags, in order. false with one line in *error, placed in the file.
bool ResolveTags(const DriverApi &api, const QList<TagSpec> &specs, const TagContext &context,
                 QList<Tag> *tags, QString *error);

// The tags of the items list: one per element, named after it.
QList<Tag> TagsOfItems(const QList<Item> &items, bool isSigned);

// Checks that no two of the tags and the items' elements share a name. `itemsPlace` is where
// the items were given, for messages ("FILE:3:9: poll.items", or "the command line").
bool CheckTagNames(const QList<Tag> &tags, const QList<Item> &items, const QString &path,
                   const QString &itemsPlace, QString *error);

// The registers two tags (or a tag and an entry of the items list) both stand on, one line per
// pair: "tank_level (D200:2) and tank_raw (D200) share D200". At most `limit` lines, then one
// saying how many more.
QStringList SharedRegisters(const QList<Tag> &tags, const QList<Item> &items, int limit = 100);

// The items the poll list needs for the tags, beside `items`: each tag's elements, runs of
// adjacent elements of one station and type joined into one item (never across a range
// boundary), elements the items already read left out.
QList<Item> PollItemsForTags(const QList<Tag> &tags, const QList<Item> &items);

// One line describing a tag as resolved, for --check-config: "tank_level = D200:2 float32
// low-first, scale raw*0.0625+0, unit l, limits 0..250, writable, deadband 0.5, every 5000 ms".
QString DescribeTag(const Tag &tag);

#endif // DVP_HOST_TAGS_TAG_CONFIG_H
