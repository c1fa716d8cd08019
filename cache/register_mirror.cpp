#include "cache/register_mirror.h"

#include "protocol/encoding.h"

#include <algorithm>
#include <initializer_list>

int StationWordAddress(const RegisterType &type, int element, int offset)
{
    return type.kind == RegKind::Counter32 ? 2 * element + offset : element + offset;
}

// Neighbouring elements of one station and type get neighbouring hash values, so a block read
// walks neighbouring buckets; station and type are mixed through every bit (the splitmix64
// finaliser), since hashing the fields one by one and xor-ing them would put (station 1, D5)
// and (station 2, D6) and their like into one bucket.
uint qHash(const StationCache::Key &key, uint seed)
{
    quint64 h = quint64(quint32(key.station)) << 8 | quint64(key.typeIndex);
    h ^= h >> 30;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 27;
    h *= 0x94D049BB133111EBull;
    h ^= h >> 31;
    return (uint(h ^ (h >> 32)) ^ seed) + uint(key.address);
}

StationCacheEntry &StationCache::Entry(int station, const RegisterType &type, int address)
{
    const Key key { station, RegisterTypeIndex(type), address };
    const auto it = index_.constFind(key);
    if (it != index_.constEnd())
        return entries_[static_cast<size_t>(it.value())];
    index_.insert(key, static_cast<int>(entries_.size()));
    entries_.push_back({ station, QLatin1String(type.name), address, QByteArray(4, '\0') });
    return entries_.back();
}

const StationCacheEntry *StationCache::Find(int station, const RegisterType &type,
                                            int address) const
{
    const auto it = index_.constFind(Key { station, RegisterTypeIndex(type), address });
    return it == index_.constEnd() ? nullptr : &entries_[static_cast<size_t>(it.value())];
}

namespace {

// First element of the 8-bit group holding `element`, rounding down for negative numbers too.
int GroupStart(int element)
{
    return element & ~7;
}

quint16 WordAt(const QByteArray &text, int pos)
{
    return static_cast<quint16>(HexByteAt(text, pos) << 8 | HexByteAt(text, pos + 2));
}

quint8 ByteAt(const QByteArray &bytes, int i)
{
    return static_cast<quint8>(bytes.at(i));
}

// An entry's new data, written over its old bytes: entries keep their one or two bytes for
// ever, so a decode or a write into the station cache allocates nothing once they exist.
void StoreBytes(QByteArray &data, std::initializer_list<char> bytes)
{
    data.resize(static_cast<int>(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), data.data());
}

void DecodeIntoFixed(RegisterCache &cache, const RegisterType &type, const ComFrame &head,
                     const QByteArray &reply)
{
    const int reach = reply.size();
    const int first = GroupStart(head.var.start);
    if (IsBitType(type)) {
        for (int k = 0; k < head.dataChars / 2; ++k) {
            const int p = head.dataOffset + 2 * k;
            const int slot = AreaSlot(type, first, 8 * std::int64_t(k));
            if (p + 1 < reach && slot >= 0)
                cache.BitArea(type)[slot >> 3] = HexByteAt(reply, p);
        }
        return;
    }
    for (int k = 0; k < head.dataChars / 4; ++k) {
        const int p = head.dataOffset + 4 * k;
        const int slot = AreaSlot(type, head.var.start, k);
        if (p + 3 < reach && slot >= 0)
            cache.WordArea(type)[slot] = WordAt(reply, p);
    }
}

void DecodeIntoStations(StationCache &stations, const RegisterType &type, const ComFrame &head,
                        const QByteArray &reply)
{
    const int reach = reply.size();
    const int station = head.var.station;
    if (IsBitType(type)) {
        const int first = GroupStart(head.var.start);
        for (int k = 0; k < head.dataChars / 2; ++k) {
            const int p = head.dataOffset + 2 * k;
            if (AreaSlot(type, first, 8 * std::int64_t(k)) < 0)
                continue;
            QByteArray &data = stations.Entry(station, type, first + 8 * k).data;
            if (p + 1 < reach)
                StoreBytes(data, { static_cast<char>(HexByteAt(reply, p)) });
            else
                data.clear();
        }
        return;
    }
    for (int k = 0; k < head.dataChars / 4; ++k) {
        const int p = head.dataOffset + 4 * k;
        if (AreaSlot(type, head.var.start, k) < 0)
            continue;
        QByteArray &data
            = stations.Entry(station, type, StationWordAddress(type, head.var.start, k)).data;
        if (p + 3 < reach)
            StoreBytes(data,
                       { static_cast<char>(HexByteAt(reply, p + 2)),
                         static_cast<char>(HexByteAt(reply, p)) });
        else
            data.clear();
    }
}

void StoreIntoFixed(RegisterCache &cache, const RegisterType &type, const VarInfo &var)
{
    const QByteArray &d = var.data;
    if (IsBitType(type)) {
        for (int i = 0; i < var.count && i < d.size(); ++i) {
            const int slot = AreaSlot(type, var.start, i);
            if (slot >= 0)
                cache.SetBit(type, slot, ByteAt(d, i) == 1);
        }
        return;
    }
    quint16 *words = cache.WordArea(type);
    const auto word
        = [&d](int lo) { return static_cast<quint16>(ByteAt(d, lo) | ByteAt(d, lo + 1) << 8); };
    if (type.kind == RegKind::Word) {
        for (int k = 0; k < var.count && 2 * k + 1 < d.size(); ++k) {
            const int slot = AreaSlot(type, var.start, k);
            if (slot >= 0)
                words[slot] = word(2 * k);
        }
        return;
    }
    // A counter's four bytes are one little-endian 32-bit value; the mirror keeps its high
    // half first, as the PLC sends it. An odd last half is no whole counter and is not stored.
    for (int k = 0; k < var.count / 2 && 4 * k + 3 < d.size(); ++k) {
        const int high = AreaSlot(type, var.start, 2 * k);
        const int low = AreaSlot(type, var.start, 2 * k + 1);
        if (high >= 0 && low >= 0) {
            words[high] = word(4 * k + 2);
            words[low] = word(4 * k);
        }
    }
}

void StoreIntoStations(StationCache &stations, const RegisterType &type, const VarInfo &var)
{
    const QByteArray &d = var.data;
    if (IsBitType(type)) {
        // Only the elements inside the area are visited: a host's own descriptor may count
        // up to INT_MAX, and the poll thread must not walk them all.
        const qint64 first = qMax<qint64>(0, -qint64(var.start));
        const qint64 end = qMin<qint64>(var.count, qint64(type.areaUnits) - var.start);
        for (qint64 j = first; j < end; ++j) {
            const int i = static_cast<int>(j);
            const int slot = AreaSlot(type, var.start, i);
            if (slot < 0)
                continue;
            const int element = var.start + i;
            QByteArray &data = stations.Entry(var.station, type, GroupStart(element)).data;
            if (data.isEmpty() || i >= d.size())
                continue;
            quint8 b = ByteAt(data, 0);
            const auto mask = static_cast<quint8>(1u << (element & 7));
            b = ByteAt(d, i) == 1 ? static_cast<quint8>(b | mask) : static_cast<quint8>(b & ~mask);
            StoreBytes(data, { static_cast<char>(b) });
        }
        return;
    }
    // Words are kept as the host gives them; "32CV" halves stay in the host's order.
    for (int k = 0; k < var.count && 2 * k + 1 < d.size(); ++k) {
        if (AreaSlot(type, var.start, k) < 0)
            continue;
        StoreBytes(stations.Entry(var.station, type, StationWordAddress(type, var.start, k)).data,
                   { d.at(2 * k), d.at(2 * k + 1) });
    }
}

} // namespace

void RegisterMirror::DecodeReadReply(const ComFrame &head, const QByteArray &reply,
                                     bool multiStation)
{
    const RegisterType *type = FindRegisterType(head.var.regType);
    if (!type)
        return;
    if (multiStation)
        DecodeIntoStations(stations, *type, head, reply);
    else
        DecodeIntoFixed(fixed, *type, head, reply);
}

void RegisterMirror::SetCacheData(const VarInfo &var, bool multiStation)
{
    const RegisterType *type = FindRegisterType(var.regType);
    if (!type)
        return;
    std::lock_guard<DriverMutex> lock(CacheMutex);
    if (multiStation)
        StoreIntoStations(stations, *type, var);
    else
        StoreIntoFixed(fixed, *type, var);
}
