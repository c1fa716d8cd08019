#ifndef DVP_SIM_MEMORY_ITEM_H
#define DVP_SIM_MEMORY_ITEM_H

// Elements of the simulated PLC named as on the PLC, for presetting its memory and for logging
// what was written: "D100", "X17" (octal, element 15), "M1536", "TV0", "CV5", "32CV200" (the
// 32-bit counter C200), with an optional station prefix "2/" and element count ":8". The
// register-type name comes from the register-type table, the number is read by the address
// services' own parser, and the range is the simulated device's own.

#include "sim/dvp_memory.h"

#include <QString>
#include <cstdint>
#include <optional>

struct MemoryRange
{
    int station = 0; // 0: every station on the bus
    DeviceElement first;
    int count = 1;
};

struct MemoryPreset
{
    MemoryRange range;
    std::uint32_t value = 0; // 0 or 1 for bits, 16 bits for words, 32 for the 32-bit counters
};

// "[STATION/]ITEM[:COUNT]"; on failure none, and `error` says what is wrong with the text.
std::optional<MemoryRange> ParseMemoryRange(const QString &text, QString *error);

// "[STATION/]ITEM[:COUNT]=VALUE", the value in decimal or 0x hex, negative for words (two's
// complement) and 32-bit counters, 0 or 1 for bits; refused when it does not fit.
std::optional<MemoryPreset> ParseMemoryPreset(const QString &text, QString *error);

// Stores the value into each element of the range; false if an element is not in memory.
bool ApplyPreset(DvpMemory &memory, const MemoryPreset &preset);

// The element as written on the PLC: "X17", "D100", "32CV200" ("X" and "Y" in octal).
QString ElementName(const RegisterType &type, int element);
QString ElementName(const DeviceElement &element);

// The register type whose name starts the text, the longest that fits: "CV5" is CV, "C5" is C,
// "32CV200" is 32CV. None when no name does.
const RegisterType *RegisterTypeAtStart(const QString &text);

// The number a text writes for an element's value, the one rule of every place that takes one
// (the simulator's presets, dvp's writes and the page's): decimal digits, or "0x" / "0X" and hex
// digits; a '-' in front of decimal digits only where the type holds a signed reading (words
// and 32-bit counters, not bits). No '+', no sign after "0x", no blank inside; blanks around are
// ignored. None for any other text; a number too long for 64 bits comes back as the largest of
// its sign, which no element holds.
std::optional<std::int64_t> ParseValueNumber(const RegisterType &type, const QString &text);

// A value as the element stores it, if it fits: bits 0 or 1, words -32768..65535 (negative as
// the 16-bit two's complement), 32-bit counters -2^31..2^32-1.
std::optional<std::uint32_t> FitValue(const RegisterType &type, std::int64_t value);

#endif // DVP_SIM_MEMORY_ITEM_H
