#ifndef DVP_HOST_TAGS_TAG_H
#define DVP_HOST_TAGS_TAG_H

// host/tags/ holds the tags: named values with a data type, a scale and a unit, which the front
// ends of dvp serve (MQTT, the page, its API, OPC UA) and dvp poll --tags show and write. A tag
// stands on the PLC's own elements (host/items): the poll list, the mirror and the Modbus TCP
// gateway stay in registers and bits; a tag is decoded from its elements' values and encoded
// back into them. It may include deltadvp, protocol, sim (element names) and host/items.
//
// This header is the contract: the Tag record, the one decoding of a tag's value out of its
// elements, the one encoding of a write in engineering units, and the rules every front end
// shares (names, deadband, limits). The config file's [[tag]] tables are read in tag_config.h.
//
// Types and where they live:
//   bool     a bit element (X Y M S T C), or bit N (0..15) of a word: address "D100.3"
//   int16    one 16-bit register (D TV CV), two's complement
//   uint16   one 16-bit register
//   int32    two consecutive registers (D TV CV) in the tag's word order, or one 32-bit
//   uint32   counter C200..C255 ("32CV200"), which is one element already
//   float32  two consecutive D/TV/CV registers holding an IEEE 754 single, in the word order
// A 32-bit pair never crosses a range boundary (D4095/D4096): its halves would be two requests.
//
// Word order of a pair: "low-first" (the default) keeps the low 16 bits in the lower register,
// as the DVP's 32-bit instructions keep DD200; "high-first" the other way round.
// float32 12.5 = 0x41480000: low-first D200 = 0x0000, D201 = 0x4148.
//
// Scale: linear, value = raw * gain + offset, given as gain/offset or as two points
// raw = [r0, r1] -> value = [v0, v1]. The raw number is the type's: -32768..32767 for int16,
// the float itself for float32. A write in engineering units goes back through the inverse,
// rounded to the nearest raw integer for the integer types (halves away from zero), to the
// nearest float for float32; it is refused, never clipped, when it is NaN or infinite, outside
// the tag's min..max, or when its raw value does not fit the type.
//
// Writes: one request for the whole tag. A 32-bit tag is one function-16 write of its two
// registers (a 32-bit counter one of its two halves), never two writes that could leave half a
// value in the PLC; a bit element one function-5 write. A bit of a word is a read-modify-write
// of the whole word (function 16): EncodeBitWrite makes the word from the word as just read,
// and OtherBitsChangedText says, for the write's outcome, when the word read back afterwards
// shows that the PLC changed other bits of it around the write.

#include "host/items/items.h"

#include <QString>
#include <QVector>
#include <cstdint>
#include <optional>

enum class TagType { Bool, Int16, Uint16, Int32, Uint32, Float32 };

// "bool", "int16", "uint16", "int32", "uint32", "float32".
const char *TagTypeName(TagType type);
// The type a name stands for (exact, lower case); none for any other text.
std::optional<TagType> ParseTagType(const QString &name);
// Every type name, for messages: "bool, int16, uint16, int32, uint32, float32".
QString TagTypeNames();

enum class WordOrder { LowFirst, HighFirst };
const char *WordOrderName(WordOrder order); // "low-first", "high-first"

// value = raw * gain + offset. The identity (gain 1, offset 0) is "raw".
struct TagScale
{
    double gain = 1;
    double offset = 0;

    bool IsIdentity() const { return gain == 1 && offset == 0; }
    double ToValue(double raw) const { return raw * gain + offset; }
    double ToRaw(double value) const { return (value - offset) / gain; }
    // The scale through two points; none when r0 == r1 or v0 == v1 (no inverse).
    static std::optional<TagScale> FromPoints(double r0, double r1, double v0, double v1);
};

struct Tag
{
    QString name; // MQTT topic segment, page label, browse name: [A-Za-z0-9_-], unique
    QString address; // as written: "D200", "2/D200", "D100.3", "32CV200"
    // The elements the tag stands on: D200:2 for a pair, D100 for D100.3, 32CV200, M10. Its
    // station is the tag's station.
    Item item;
    TagType type = TagType::Uint16;
    int bit = -1; // 0..15: the tag is bit `bit` of the word `item`; -1 otherwise
    WordOrder wordOrder = WordOrder::LowFirst;
    TagScale scale;
    QString unit; // "l", "°C"; empty for none
    QString description;
    QString group; // the page's group heading; empty for none
    bool writable = false; // read-only serving still wins
    double min = 0; // write limits in engineering units; by default the type's scaled range
    double max = 0;
    double deadband = 0; // publish a change only when it moves more than this (0: any change)
    int intervalMs = 0; // read this often; 0: every scan
    bool fromItems = false; // made for an entry of the items list: named after its element, raw
    int line = 0; // where its table starts in its file; 0 when not from a file
    int column = 0;

    bool IsBitOfWord() const { return bit >= 0; }
    bool Is32Bit() const;
    // The number of registers the tag holds on the wire: 1 (a word, a bit of a word), 2 (a
    // pair, a 32-bit counter's halves); 0 for a bit element.
    int Registers() const;
};

// Whether a text is a tag name: 1 to 64 of A-Z a-z 0-9 _ -.
bool IsTagName(const QString &name);

// Why `tag.item` (with `tag.bit`) cannot hold `tag.type`; empty when it can. Counts too: a
// pair needs exactly 2 registers, on one side of the range boundary; a 32-bit counter holds
// int32 or uint32 only; bit elements hold bool only.
QString TypeRefusal(const Tag &tag);

// The raw range of the type: 0..1, -32768..32767, 0..65535, -2^31..2^31-1, 0..2^32-1, and
// -FLT_MAX..FLT_MAX for float32.
void RawRange(TagType type, double *lo, double *hi);
// The type's raw range through the tag's scale, low end first: the limits a write has when the
// tag sets no min or max.
void ScaledRange(const Tag &tag, double *lo, double *hi);

// How far a value may lie beyond a limit and still count as on it: the limit's own rounding
// (a scale's end computed as 249.99999999999997) refuses nothing.
double Slack(double limit);

// A tag's value as decoded from its elements.
struct TagValue
{
    bool valid = false; // false: too few elements given
    double raw = 0; // as the PLC holds it: 0 or 1, -7, 70000, 12.5
    double value = 0; // through the scale; NaN or infinite only for a float32 holding one
    std::uint32_t bits = 0; // the 16 or 32 bits the raw value is made of (1 bit for a bool)
};

// Decodes the tag from its elements' values, in the item's order, as host/items gives them:
// 0/1 for bits, the 16-bit word for registers, the 32-bit value for a 32-bit counter. `count`
// below the item's count gives an invalid value.
TagValue DecodeTag(const Tag &tag, const std::uint32_t *elements, int count);
TagValue DecodeTag(const Tag &tag, const QVector<std::uint32_t> &elements);

// The engineering value as a text: integers without a point, others with the fewest digits
// that give the value back (a float32 with at most 9 significant digits); "NaN", "inf".
QString TagValueText(const Tag &tag, double value);

// A value in engineering units out of a text: a number; for bool also true/false, on/off.
// false with one line in *error naming the tag.
bool ParseTagValue(const Tag &tag, const QString &text, double *value, QString *error);

// A write of a tag as its elements' values, ready for the session: one request of `item`.
struct TagWrite
{
    Item item; // the tag's item: both registers of a pair, the word of a bit of a word
    QVector<std::uint32_t> values; // one per element of the item, as host/items counts them
    double raw = 0; // the raw number written
    QString valueText; // the engineering value as asked for, with the unit: "12.5 l"
};

// The write as the session takes it: one request of the tag's item with its elements' values.
WriteRequest ToWriteRequest(const Tag &tag, const TagWrite &write);

// Encodes a write of `value` (engineering units) for any tag but a bit of a word. false with
// one line in *error, naming the tag and the limits, when it is refused: NaN or infinite,
// outside min..max, a raw value the type cannot hold, a tag not writable (not checked here:
// the front end decides, with read-only serving), a bool not 0 or 1.
bool EncodeTagWrite(const Tag &tag, double value, TagWrite *write, QString *error);

// Encodes a write of a bit of a word: `word` as just read with the bit set or cleared.
bool EncodeBitWrite(const Tag &tag, bool on, std::uint16_t word, TagWrite *write, QString *error);

// For a bit-of-word write's outcome: empty when the bits other than the tag's are the same in
// the word written and the word read back after it; else one line saying the PLC changed them
// around the write ("D100 changed around the write: wrote 0x0018, read back 0x0019").
QString OtherBitsChangedText(const Tag &tag, std::uint16_t written, std::uint16_t readBack);

// Whether a front end publishes `now` after `last` (both engineering values): when it moved by
// more than the deadband, or went to or from NaN. Deadband 0: any change.
bool BeyondDeadband(const Tag &tag, double last, double now);

// The tag of an element of the items list: named after the element ("D100", "2/D100",
// "32CV200"), raw, uint16 (int16 when `isSigned`), uint32 (int32) for 32-bit counters, bool
// for bits, writable (the front ends' own write rules apply).
Tag TagOfElement(const Item &item, int element, bool isSigned);

#endif // DVP_HOST_TAGS_TAG_H
