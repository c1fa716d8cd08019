#ifndef DVP_TESTS_FUZZ_FUZZ_INPUT_H
#define DVP_TESTS_FUZZ_FUZZ_INPUT_H

// The fuzzer's bytes read as a stream of choices. Reading past the end yields zeros, so every
// input, however short, is a complete run.

#include <QByteArray>
#include <QString>
#include <climits>
#include <cstddef>
#include <cstdint>

// The values FuzzInput::Value picks from, and how its first byte chooses.
constexpr int kEdges[]
    = { 0,    1,    2,    3,       5,       7,          8,          9,          15,    16,
        17,   31,   32,   100,     127,     128,        199,        200,        201,   255,
        256,  511,  1023, 1024,    1528,    1535,       1536,       1537,       2000,  4088,
        4090, 4095, 4096, 4097,    9998,    9999,       10000,      65535,      65536, -1,
        -2,   -8,   -256, INT_MAX, INT_MIN, 0x20000000, 0x10000000, INT_MAX / 2 };
constexpr int kEdgeCount = sizeof kEdges / sizeof kEdges[0];
constexpr std::uint8_t kEdgeBytes = 0xA0; // below: an edge value
constexpr std::uint8_t kInt16Bytes = 0xE0; // below: a 16-bit value follows, else a 32-bit one

// The register-type names FuzzInput::RegisterName picks from: the ten, then near misses.
constexpr const char *kFuzzNames[] = { "X",    "Y", "M", "S", "T", "C",    "D",  "TV", "CV",
                                       "32CV", "Z", "",  "x", "d", "32cv", "DD", "D ", "CV32" };
constexpr int kFuzzNameCount = sizeof kFuzzNames / sizeof kFuzzNames[0];

class FuzzInput
{
public:
    FuzzInput(const std::uint8_t *data, std::size_t size)
        : m_data(data)
        , m_size(size)
    {
    }

    bool Empty() const { return m_size == 0; }

    std::uint8_t Byte()
    {
        if (m_size == 0)
            return 0;
        --m_size;
        return *m_data++;
    }

    bool Bit() { return Byte() & 1; }

    // 0 .. n - 1.
    int Below(int n) { return n > 0 ? Byte() % n : 0; }

    std::int32_t Int32()
    {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= std::uint32_t(Byte()) << (8 * i);
        return static_cast<std::int32_t>(v);
    }

    std::int16_t Int16()
    {
        const std::uint16_t lo = Byte();
        return static_cast<std::int16_t>(lo | std::uint16_t(Byte()) << 8);
    }

    // An integer that is mostly one of the values where the driver's rules change (area ends,
    // M1536, D4096, the 32-bit counters, the int range), else any 16-bit or 32-bit value.
    int Value()
    {
        const std::uint8_t b = Byte();
        if (b < kEdgeBytes)
            return kEdges[b % kEdgeCount];
        if (b < kInt16Bytes)
            return Int16();
        return Int32();
    }

    // A value from a small range of everyday sizes, sometimes anything at all.
    int SmallValue(int below)
    {
        const std::uint8_t b = Byte();
        return b < 0xF0 ? b % below : Value();
    }

    QByteArray Bytes(int length)
    {
        QByteArray out;
        for (int i = 0; i < length && !Empty(); ++i)
            out.append(static_cast<char>(Byte()));
        return out;
    }

    // A register-type name: one of the ten mostly, else a near miss or any text.
    QString RegisterName()
    {
        const std::uint8_t b = Byte();
        if (b < 0xF0)
            return QString::fromLatin1(kFuzzNames[b % kFuzzNameCount]);
        return Text();
    }

    // Any text, the bytes read as UTF-8 (invalid sequences become replacement characters).
    QString Text() { return QString::fromUtf8(Bytes(Below(24))); }

private:
    const std::uint8_t *m_data;
    std::size_t m_size;
};

// The inverse of FuzzInput, for writing seed inputs: each call appends the bytes from which the
// FuzzInput call of the same name reads the value given.
class SeedWriter
{
public:
    SeedWriter &Byte(int b)
    {
        m_bytes.append(static_cast<char>(b));
        return *this;
    }
    SeedWriter &Below(int v) { return Byte(v); }
    SeedWriter &Bit(bool on) { return Byte(on ? 1 : 0); }
    SeedWriter &Int16(int v) { return Byte(v & 0xFF).Byte((v >> 8) & 0xFF); }
    SeedWriter &Int32(int v)
    {
        for (int i = 0; i < 4; ++i)
            Byte((static_cast<unsigned>(v) >> (8 * i)) & 0xFF);
        return *this;
    }
    SeedWriter &Value(int v)
    {
        for (int i = 0; i < kEdgeCount; ++i) {
            if (kEdges[i] == v)
                return Byte(i);
        }
        if (v >= INT16_MIN && v <= INT16_MAX)
            return Byte(kEdgeBytes).Int16(v);
        return Byte(kInt16Bytes).Int32(v);
    }
    // A value below 0xF0 that SmallValue(below) reads back when v < below.
    SeedWriter &SmallValue(int v) { return v >= 0 && v < 0xF0 ? Byte(v) : Byte(0xF0).Value(v); }
    SeedWriter &RegisterName(const char *name)
    {
        for (int i = 0; i < kFuzzNameCount; ++i) {
            if (QLatin1String(kFuzzNames[i]) == QLatin1String(name))
                return Byte(i);
        }
        return Byte(0xF0).Text(name);
    }
    SeedWriter &Text(const QByteArray &utf8) { return Byte(utf8.size()).Bytes(utf8); }
    SeedWriter &Bytes(const QByteArray &bytes)
    {
        m_bytes.append(bytes);
        return *this;
    }

    const QByteArray &bytes() const { return m_bytes; }

private:
    QByteArray m_bytes;
};

#endif // DVP_TESTS_FUZZ_FUZZ_INPUT_H
