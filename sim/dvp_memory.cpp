#include "sim/dvp_memory.h"

#include "protocol/encoding.h"

DvpMemory::DvpMemory()
{
    for (int i = 0; i < kRegisterTypeCount; ++i)
        m_areas[i].assign(kRegisterTypes[i].areaUnits, 0);
}

bool DvpMemory::Bit(const QString &type, int element) const
{
    const RegisterType *row = FindRegisterType(type);
    return row && Bit(*row, element);
}

bool DvpMemory::SetBit(const QString &type, int element, bool on)
{
    const RegisterType *row = FindRegisterType(type);
    return row && SetBit(*row, element, on);
}

std::uint16_t DvpMemory::Word(const QString &type, int element) const
{
    const RegisterType *row = FindRegisterType(type);
    return row ? Word(*row, element) : 0;
}

bool DvpMemory::SetWord(const QString &type, int element, std::uint16_t value)
{
    const RegisterType *row = FindRegisterType(type);
    return row && SetWord(*row, element, value);
}

bool DvpMemory::Bit(const RegisterType &type, int element) const
{
    const int slot = Slot(type, RegKind::Bit, element);
    return slot >= 0 && m_areas[RegisterTypeIndex(type)][slot] != 0;
}

bool DvpMemory::SetBit(const RegisterType &type, int element, bool on)
{
    const int slot = Slot(type, RegKind::Bit, element);
    if (slot < 0)
        return false;
    m_areas[RegisterTypeIndex(type)][slot] = on ? 1 : 0;
    return true;
}

std::uint16_t DvpMemory::Word(const RegisterType &type, int element) const
{
    const int slot = Slot(type, RegKind::Word, element);
    return slot >= 0 ? m_areas[RegisterTypeIndex(type)][slot] : 0;
}

bool DvpMemory::SetWord(const RegisterType &type, int element, std::uint16_t value)
{
    const int slot = Slot(type, RegKind::Word, element);
    if (slot < 0)
        return false;
    m_areas[RegisterTypeIndex(type)][slot] = value;
    return true;
}

std::uint32_t DvpMemory::Counter32(int counter) const
{
    const RegisterType &type = *CounterType();
    const int high = Slot(type, RegKind::Counter32, counter, 0);
    if (high < 0)
        return 0;
    const std::vector<std::uint16_t> &area = m_areas[RegisterTypeIndex(type)];
    const int low = Slot(type, RegKind::Counter32, counter, 1);
    return static_cast<std::uint32_t>(area[high]) << 16 | area[low];
}

bool DvpMemory::SetCounter32(int counter, std::uint32_t value)
{
    const RegisterType &type = *CounterType();
    const int high = Slot(type, RegKind::Counter32, counter, 0);
    if (high < 0)
        return false;
    std::vector<std::uint16_t> &area = m_areas[RegisterTypeIndex(type)];
    area[high] = static_cast<std::uint16_t>(value >> 16);
    area[Slot(type, RegKind::Counter32, counter, 1)] = static_cast<std::uint16_t>(value);
    return true;
}

bool DvpMemory::Contains(const RegisterType &type, int element)
{
    return AreaSlot(type, element) >= 0;
}

const RegisterType *DvpMemory::CounterType()
{
    for (const RegisterType &type : kRegisterTypes) {
        if (type.kind == RegKind::Counter32)
            return &type;
    }
    return nullptr;
}

int DvpMemory::Slot(const RegisterType &type, RegKind kind, int element, int offset)
{
    return type.kind == kind ? AreaSlot(type, element, offset) : -1;
}
