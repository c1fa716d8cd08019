#include "host/opcua/opcua_tags.h"

#include <cmath>
#include <limits>

const char *OpcuaTypeName(OpcuaType type)
{
    switch (type) {
    case OpcuaType::Boolean:
        return "Boolean";
    case OpcuaType::Int16:
        return "Int16";
    case OpcuaType::UInt16:
        return "UInt16";
    case OpcuaType::Int32:
        return "Int32";
    case OpcuaType::UInt32:
        return "UInt32";
    case OpcuaType::Float:
        return "Float";
    }
    return "";
}

const char *OpcuaWriteOutcomeName(OpcuaWriteOutcome outcome)
{
    switch (outcome) {
    case OpcuaWriteOutcome::Good:
        return "good";
    case OpcuaWriteOutcome::Timeout:
        return "timeout";
    case OpcuaWriteOutcome::NoCommunication:
        return "no_communication";
    case OpcuaWriteOutcome::NotWritable:
        return "not_writable";
    case OpcuaWriteOutcome::OutOfRange:
        return "out_of_range";
    case OpcuaWriteOutcome::Refused:
        return "refused";
    }
    return "";
}

bool FitsType(OpcuaType type, double value)
{
    if (!std::isfinite(value))
        return false;
    const auto whole = [value](double low, double high) {
        return value == std::floor(value) && value >= low && value <= high;
    };
    switch (type) {
    case OpcuaType::Boolean:
        return value == 0 || value == 1;
    case OpcuaType::Int16:
        return whole(-32768, 32767);
    case OpcuaType::UInt16:
        return whole(0, 65535);
    case OpcuaType::Int32:
        return whole(-2147483648.0, 2147483647.0);
    case OpcuaType::UInt32:
        return whole(0, 4294967295.0);
    case OpcuaType::Float:
        return std::fabs(value) <= std::numeric_limits<float>::max();
    }
    return false;
}

bool WithinRange(const OpcuaTag &tag, double value)
{
    return !tag.hasRange || (value >= tag.low && value <= tag.high);
}
