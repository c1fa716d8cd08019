#ifndef DVP_CACHE_REGISTER_MIRROR_H
#define DVP_CACHE_REGISTER_MIRROR_H

// cache/ holds the register mirror and the host's reads and writes of it; it includes the
// library's folders (deltadvp/, protocol/, address/, driver/, planning/, cache/, exports/).

// The mirror of PLC memory from which screens read without waiting for the line. Two forms
// exist side by side; every access uses the one that ComInfo.multiStation selects at that
// moment: the fixed areas (one PLC) or the station cache (one entry per station, type and
// element group). No access ever reaches outside an area: elements beyond it are not stored,
// create no station-cache entry and read as 0.
//
// CacheMutex guards both forms. Where ListMutex is held too, it was taken first.

#include "deltadvp/records.h"
#include "driver/driver_mutex.h"
#include "protocol/register_types.h"

#include <QHash>
#include <deque>

// Ten fixed areas, zero at construction, never cleared or moved.
struct RegisterCache
{
    quint8 XBits[32] = {};
    quint8 YBits[32] = {};
    quint8 MBits[512] = {};
    quint8 SBits[128] = {};
    quint8 TBits[32] = {};
    quint8 CBits[32] = {};
    quint16 DWords[10000] = {};
    quint16 TVWords[256] = {};
    quint16 CVWords[200] = {};
    quint16 CV32Words[112] = {}; // counter c: high half at 2(c - 200), low half after it

    // The area of a type, indexed by AreaSlot (bit areas hold 8 slots per byte). Inline, as
    // every element a decode stores or a screen reads goes through them.
    quint8 *BitArea(const RegisterType &type)
    {
        quint8 *const areas[kRegisterTypeCount]
            = { XBits, YBits, MBits, SBits, TBits, CBits, nullptr, nullptr, nullptr, nullptr };
        return areas[RegisterTypeIndex(type)];
    }
    quint16 *WordArea(const RegisterType &type)
    {
        quint16 *const areas[kRegisterTypeCount]
            = { nullptr, nullptr, nullptr, nullptr, nullptr,
                nullptr, DWords,  TVWords, CVWords, CV32Words };
        return areas[RegisterTypeIndex(type)];
    }

    bool Bit(const RegisterType &type, int slot)
    {
        return (BitArea(type)[slot >> 3] >> (slot & 7)) & 1;
    }
    void SetBit(const RegisterType &type, int slot, bool on)
    {
        quint8 &byte = BitArea(type)[slot >> 3];
        const auto mask = static_cast<quint8>(1u << (slot & 7));
        byte = on ? static_cast<quint8>(byte | mask) : static_cast<quint8>(byte & ~mask);
    }
};

struct StationCacheEntry
{
    int station = 0;
    QString regType;
    int address = 0; // bit types: first element of a group of 8; words: see StationAddress
    QByteArray data; // bits: 1 byte, LSB first; words: 2 bytes, low byte first
};

// The key of a word in the station cache: its element number, except that "32CV" counter c
// keeps its halves at 2c (high) and 2c + 1 (low), so neighbouring counters never collide.
int StationWordAddress(const RegisterType &type, int element, int offset);

// One entry per (station, type, address), created on first look-up, kept in creation order and
// never removed. Look-ups go through a hash index, so they cost the same at any size.
class StationCache
{
public:
    // The entry for the key, appended with 4 zero data bytes when missing. References stay
    // valid for the cache's lifetime.
    StationCacheEntry &Entry(int station, const RegisterType &type, int address);
    // The entry for the key, or nullptr; creates nothing.
    const StationCacheEntry *Find(int station, const RegisterType &type, int address) const;

    int size() const { return static_cast<int>(entries_.size()); }
    const StationCacheEntry &at(int i) const { return entries_.at(static_cast<size_t>(i)); }

private:
    struct Key
    {
        int station;
        int typeIndex;
        int address;
        bool operator==(const Key &o) const
        {
            return station == o.station && typeIndex == o.typeIndex && address == o.address;
        }
    };
    friend uint qHash(const Key &key, uint seed);

    std::deque<StationCacheEntry> entries_;
    QHash<Key, int> index_;
};

class RegisterMirror
{
public:
    DriverMutex CacheMutex;
    RegisterCache fixed;
    StationCache stations;

    // Stores the data of an accepted read answer to `head`, the request it answers. The caller
    // holds CacheMutex.
    void DecodeReadReply(const ComFrame &head, const QByteArray &reply, bool multiStation);

    // Stores the values of one write descriptor (host byte layout). Takes CacheMutex.
    void SetCacheData(const VarInfo &var, bool multiStation);

    // Copies `count` elements from `address` into `bytes` in the host byte layout (the export
    // GetRegisterData). Takes CacheMutex.
    void ReadHostBytes(const QString &regType, int address, int station, QByteArray &bytes,
                       int count, bool multiStation);
};

#endif // DVP_CACHE_REGISTER_MIRROR_H
