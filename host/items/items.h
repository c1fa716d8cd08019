#ifndef DVP_HOST_ITEMS_ITEMS_H
#define DVP_HOST_ITEMS_ITEMS_H

// host/items/ holds the PLC's item names and their values.

// Items as an integrator writes them on the PLC: "D100", "D100:8" (8 elements from D100), "X17"
// (octal, as on the PLC: element 15), "M1536:16", "TV0", "CV5", "32CV200" (the 32-bit counter
// C200), and with several stations a station prefix, "2/D100". The address is validated and
// converted through the driver's own CheckAddrCorrect and AddrStringToInt, so the editor's
// rules and messages apply; on top of that an item must lie inside the PLC's own device.
//
// Also the names of single elements as the PLC writes them ("X21", "32CV200", "2/D100"), the
// ReadItem records for the read list, and the parsing of values to write.

#include "deltadvp/records.h"
#include "protocol/register_types.h"
#include "sim/memory_item.h" // element names and value ranges, as the simulated PLC has them

#include <QList>
#include <QString>
#include <QVector>
#include <cstdint>

class DriverApi;

struct Item
{
    QString text; // as written, e.g. "2/D100:8"
    const RegisterType *type = nullptr;
    int station = 0; // the station of the item; in single-station mode the line's station
    bool stationWritten = false; // the text carried a station prefix (multi-station mode)
    int start = 0; // element number (X17 is 15; 32CV200 is 200)
    int count = 1; // elements: bits, 16-bit registers, or 32-bit counters

    bool IsBit() const { return type && type->kind == RegKind::Bit; }
    bool IsCounter32() const { return type && type->kind == RegKind::Counter32; }
    // The PLC's name of element i of the item: "X21", "D101", "32CV201", with "2/" in front
    // when the station was written.
    QString ElementName(int i) const;
    // Host value bytes of `count` elements as GetRegisterData and SetRegisterData count them
    // ("32CV" counts 16-bit halves, two per counter).
    int HostCount() const { return IsCounter32() ? 2 * count : count; }
};

struct ItemOptions
{
    bool multiStation = false; // accept "ST/" prefixes
    int defaultStation = 1; // the station of items without a prefix
    int language = 1; // the driver's messages: 0 Chinese, 1 English
};

// Parses one item. On error returns false with one line in *error naming the item: the
// driver's message for an address it refuses, or what else is wrong (unknown register type,
// a malformed count or station, a range leaving the PLC's device).
bool ParseItem(const DriverApi &api, const QString &text, const ItemOptions &options, Item *item,
               QString *error);

// Items that read the same elements twice, one line each: "D100 is named twice",
// "D100:4 and D102:4 overlap (D102..D103)". Not an error: the line reads them twice.
QStringList ItemOverlaps(const QList<Item> &items);

// The read list for ReCreatReadVarList: one ReadItem per item, counting single bits for bit
// types, registers, and counters for "32CV".
QList<ReadItem> ToReadItems(const QList<Item> &items);

// The one-shot read descriptor for an item (operation 0, the given identifiers).
VarInfo OnceReadVar(const Item &item, int ownerId, int itemId);

// Why the item cannot be read: station 0 is the broadcast address, which no PLC answers.
// Empty when it can be read. Writes to station 0 are sent, but nothing confirms them.
QString BroadcastReadRefusal(const Item &item);

// Parses a value for one element of the item's type by the one number rule (ParseValueNumber):
// decimal, "0x" hex without a sign, negative decimal for 16-bit registers (-32768..-1 become
// 32768..65535) and "32CV"; 0 or 1 for bits, 0..4294967295 for "32CV".
// On error returns false with one line in *error naming the value and the range.
bool ParseValue(const Item &item, const QString &text, std::uint32_t *value, QString *error);

// An item and a value: "D100=5", "M10=1", "32CV200=70000", "2/D10=0x1F" (every element of a
// range item gets the value). false with one line in *error for a malformed text.
struct WriteRequest
{
    Item item;
    std::uint32_t value = 0;
    QString valueText;
};
bool ParseWrite(const DriverApi &api, const QString &text, const ItemOptions &options,
                WriteRequest *write, QString *error);

// "0x" and `digits` uppercase hex digits: 0x00FF.
QString HexText(std::uint32_t value, int digits);
// The same without "0x": 00FF.
QString HexDigits(std::uint32_t value, int digits);

// Why an item of a type without a write function cannot be written, for every front end:
// "X17 is an input: the PLC takes no writes to it".
QString InputRefusal(const QString &item);

// The host value bytes of `values` (one per element of the item), as SetRegisterData takes
// them in the mirror form of `multiStation`.
QByteArray HostBytes(const Item &item, const QVector<std::uint32_t> &values, bool multiStation);
// The elements' values out of GetRegisterData's bytes in the mirror form of `multiStation`.
QVector<std::uint32_t> ElementValues(const Item &item, const QByteArray &bytes, bool multiStation);

#endif // DVP_HOST_ITEMS_ITEMS_H
