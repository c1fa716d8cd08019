#ifndef DVP_SIM_DVP_MEMORY_H
#define DVP_SIM_DVP_MEMORY_H

// sim/ holds the simulated DVP PLC; it includes deltadvp/, protocol/, address/ and itself,
// never the driver's folders.

// The device memory of a simulated DVP PLC: the bit devices X, Y, M, S, T and C, the 16-bit
// registers D, TV and CV and the 32-bit counters C200..C255, each as large as the device has
// it, and the map from a Modbus (function, address) pair back to the device element it names.
// Every access outside a device's range reads as 0 (false) and is refused on writing.

#include "protocol/encoding.h" // DeviceElement and the address map
#include "protocol/register_types.h"

#include <QString>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

class DvpMemory
{
public:
    DvpMemory();

    // Bit devices "X", "Y", "M", "S", "T", "C". Element numbers are plain integers: X377 is 255.
    bool Bit(const QString &type, int element) const;
    bool SetBit(const QString &type, int element, bool on);

    // 16-bit registers "D", "TV", "CV".
    std::uint16_t Word(const QString &type, int element) const;
    bool SetWord(const QString &type, int element, std::uint16_t value);

    // The 32-bit counters, by their device number 200..255.
    std::uint32_t Counter32(int counter) const;
    bool SetCounter32(int counter, std::uint32_t value);

    // The same accessors for a row of kRegisterTypes; each refuses a type of the wrong kind.
    bool Bit(const RegisterType &type, int element) const;
    bool SetBit(const RegisterType &type, int element, bool on);
    std::uint16_t Word(const RegisterType &type, int element) const;
    bool SetWord(const RegisterType &type, int element, std::uint16_t value);

    // Whether the device has this element.
    static bool Contains(const RegisterType &type, int element);

    // The element that `address` names for a request of `function`: the address map's inverse,
    // LocateElement.
    static std::optional<DeviceElement> Locate(std::uint8_t function, std::uint16_t address)
    {
        return LocateElement(function, address);
    }

private:
    static const RegisterType *CounterType();
    static int Slot(const RegisterType &type, RegKind kind, int element, int offset = 0);

    // One area per row of kRegisterTypes, areaUnits long: bits hold 0 or 1, the 32-bit counters
    // a high and a low half per counter at the slots AreaSlot gives them.
    std::array<std::vector<std::uint16_t>, kRegisterTypeCount> m_areas;
};

#endif // DVP_SIM_DVP_MEMORY_H
