#ifndef DVP_PROTOCOL_REGISTER_TYPES_H
#define DVP_PROTOCOL_REGISTER_TYPES_H

// Everything the driver knows about a DVP register type, in one table: its name, its kind, its
// Modbus functions, its address map and the size of its area in the register mirror.

#include <QString>
#include <cstdint>

enum class RegKind {
    Bit, // one bit per element, read and written in groups of 8 on the read lists
    Word, // one 16-bit register per element
    Counter32 // a 32-bit counter: one element on the read side, two 16-bit halves on the write side
};

struct RegisterType
{
    const char *name;
    RegKind kind;
    std::uint8_t readFunction; // 01, 02 or 03
    std::uint8_t writeFunction; // 05 or 16; 0 when the PLC takes no write ("X")
    std::uint16_t base; // Modbus address of element 0
    int boundary; // first element that no longer follows on from base; 0 when there is none
    std::uint16_t highBase; // Modbus address of element 0 of the range from the boundary
    int firstElement; // device number of the first element ("32CV" counters start at C200)
    int areaUnits; // size of the mirror area: bits for bit types, 16-bit words otherwise
};

constexpr int kRegisterTypeCount = 10;

// In the fixed order of the device: "X" 0, "Y" 1, "M" 2, "S" 3, "T" 4, "C" 5, "D" 6, "TV" 7,
// "CV" 8, "32CV" 9. The position is the type index used in per-station read planning.
extern const RegisterType kRegisterTypes[kRegisterTypeCount];

// Exact, case-sensitive lookup; nullptr for any other name.
const RegisterType *FindRegisterType(const QString &name);

// Position of the type in kRegisterTypes.
inline int RegisterTypeIndex(const RegisterType &type)
{
    return static_cast<int>(&type - kRegisterTypes);
}

inline bool IsBitType(const RegisterType &type)
{
    return type.kind == RegKind::Bit;
}

// The mirror slot of the unit `offset` of the block starting at `element`: a bit for bit
// types, a 16-bit word otherwise. "32CV" counter c owns the word pair 2(c - 200), 2(c - 200) + 1,
// high half first. Returns -1 outside the area, so no caller can reach past it.
// Inline: the decoder and the host reads call it for every element.
inline int AreaSlot(const RegisterType &type, std::int64_t element, std::int64_t offset = 0)
{
    const std::int64_t slot = type.kind == RegKind::Counter32
        ? 2 * (element - type.firstElement) + offset
        : element + offset;
    return slot >= 0 && slot < type.areaUnits ? static_cast<int>(slot) : -1;
}

#endif // DVP_PROTOCOL_REGISTER_TYPES_H
