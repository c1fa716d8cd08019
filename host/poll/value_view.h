#ifndef DVP_HOST_POLL_VALUE_VIEW_H
#define DVP_HOST_POLL_VALUE_VIEW_H

// How `dvp poll` shows the values of an item, the same in the live table, the plain lines, JSON
// and CSV: one shown value per element, or with a pair view (--int32, --uint32, --float) one
// per pair of D registers; a value never read is shown as "--" (null in JSON), never as the 0
// the driver's mirror holds before the first answer.
//
// Word order of a pair: the low word first by default (D100 holds the low half, as the DVP's
// 32-bit instructions keep DD100), the high word first with --swap-words.

#include "host/items/items.h"
#include "host/poll/poll_session.h"
#include "host/tags/tag.h"

#include <QJsonValue>
#include <QList>
#include <QString>
#include <cstdint>

enum class PairView {
    None, // every register on its own
    Int32,
    Uint32,
    Float
};

struct ValueView
{
    PairView pairs = PairView::None;
    bool swapWords = false; // the high word in the lower register
    bool isSigned = false; // 16-bit registers and 32-bit counters as signed numbers
    bool hex = false;

    // "int32, low word first": how the pairs are read, for the settings line; empty without.
    QString Describe() const;
    // Whether the pair view applies to the item (16-bit D registers).
    bool Pairs(const Item &item) const;
};

// The text of a value never read.
extern const char kUnreadText[];

struct ShownValue
{
    QString name; // "D100", "32CV200", "2/D10"
    bool read = false; // false: never read, the value below is meaningless
    QString text; // for people: "1234", "65524 (-12)", "0xFFF4", "1.5", "--"
    QString plain; // one token for lines and CSV: "-12", "0xFFF4", "1.5", "--"
    QJsonValue json; // the number, null when never read (or not a number)
};

// The item's shown values out of its elements' values and state.
QList<ShownValue> ShowValues(const Item &item, const QVector<std::uint32_t> &values,
                             const ItemState &state, const ValueView &view);

// A tag's value as shown, out of its elements' values: "12.5 l" for people, "12.5" as the one
// token, the number in JSON (null when never read, NaN or infinite).
ShownValue ShowTag(const Tag &tag, const QVector<std::uint32_t> &elements, bool read);

// The names the shown values of the item will have, for a CSV header.
QStringList ShownNames(const Item &item, const ValueView &view);

// Checks that every item a pair view applies to has whole pairs; false with one line in *error.
bool CheckPairs(const QList<Item> &items, const ValueView &view, QString *error);

#endif // DVP_HOST_POLL_VALUE_VIEW_H
