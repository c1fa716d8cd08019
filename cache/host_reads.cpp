// Screens read values out of the mirror; the serial line is never touched here.

#include "cache/register_mirror.h"
#include "driver/driver.h"

#include <cstring>

namespace {

// Bytes that a read of `units` units (bits, words, or "32CV" halves) hands the host.
qint64 HostBytes(const RegisterType &type, qint64 units, bool multiStation)
{
    if (IsBitType(type))
        return units;
    // The fixed areas give "32CV" as whole 32-bit values: one lone half, or pairs of halves.
    if (type.kind == RegKind::Counter32 && !multiStation)
        return units == 1 ? 2 : 4 * (units / 2);
    return 2 * units;
}

void PutWord(char *out, quint16 word)
{
    out[0] = static_cast<char>(word & 0xFF);
    out[1] = static_cast<char>(word >> 8);
}

quint16 FixedWord(RegisterCache &cache, const RegisterType &type, int address, qint64 offset)
{
    const int slot = AreaSlot(type, address, offset);
    return slot >= 0 ? cache.WordArea(type)[slot] : 0;
}

void ReadFixed(RegisterCache &cache, const RegisterType &type, int address, int units, char *out)
{
    if (IsBitType(type)) {
        for (int i = 0; i < units; ++i) {
            const int slot = AreaSlot(type, address, i);
            out[i] = slot >= 0 && cache.Bit(type, slot) ? 1 : 0;
        }
    } else if (type.kind == RegKind::Word) {
        for (int i = 0; i < units; ++i)
            PutWord(out + 2 * i, FixedWord(cache, type, address, i));
    } else if (units == 1) {
        // A lone half: the counter's low half.
        PutWord(out, FixedWord(cache, type, address, 1));
    } else {
        // The mirror keeps each counter high half first; the host gets it low half first.
        for (int k = 0; k < units / 2; ++k) {
            PutWord(out + 4 * k, FixedWord(cache, type, address, 2 * k + 1));
            PutWord(out + 4 * k + 2, FixedWord(cache, type, address, 2 * k));
        }
    }
}

void ReadStations(StationCache &stations, const RegisterType &type, int address, int station,
                  int units, char *out)
{
    if (IsBitType(type)) {
        const StationCacheEntry *group = nullptr;
        for (int i = 0; i < units; ++i) {
            out[i] = 0;
            if (AreaSlot(type, address, i) < 0)
                continue;
            const int element = address + i;
            if (!group || group->address != (element & ~7))
                group = &stations.Entry(station, type, element & ~7);
            if (!group->data.isEmpty())
                out[i] = static_cast<char>((static_cast<quint8>(group->data.at(0)) >> (element & 7))
                                           & 1);
        }
        return;
    }
    for (int i = 0; i < units; ++i) {
        out[2 * i] = 0;
        out[2 * i + 1] = 0;
        if (AreaSlot(type, address, i) < 0)
            continue;
        const QByteArray &data
            = stations.Entry(station, type, StationWordAddress(type, address, i)).data;
        if (data.size() >= 2) {
            out[2 * i] = data.at(0);
            out[2 * i + 1] = data.at(1);
        }
    }
}

} // namespace

// At most one area's worth of units is copied: the host's array grows to the byte size of the
// whole area at most, and what lies beyond reads as 0 wherever the array already reaches.
void RegisterMirror::ReadHostBytes(const QString &regType, int address, int station,
                                   QByteArray &bytes, int count, bool multiStation)
{
    const RegisterType *type = FindRegisterType(regType);
    if (!type || count <= 0)
        return;
    const int units = qMin(count, type->areaUnits);
    const int written = static_cast<int>(HostBytes(*type, units, multiStation));
    const qint64 wanted = HostBytes(*type, count, multiStation);

    std::lock_guard<DriverMutex> lock(CacheMutex);
    if (bytes.size() < written)
        bytes.resize(written);
    char *out = bytes.data();
    if (multiStation)
        ReadStations(stations, *type, address, station, units, out);
    else
        ReadFixed(fixed, *type, address, units, out);
    const qint64 zeroEnd = qMin<qint64>(bytes.size(), wanted);
    if (zeroEnd > written)
        std::memset(out + written, 0, static_cast<size_t>(zeroEnd - written));
}

int Delta_DVP_Series::GetRegisterData(const QString &regType, int address, int station,
                                      QByteArray &bytes, int count)
{
    const ComInfo *const info = comInfo;
    if (!info || address < 0)
        return 0;
    mirror.ReadHostBytes(regType, address, station, bytes, count, info->multiStation != 0);
    return 1;
}
