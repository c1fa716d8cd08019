#ifndef DVP_TESTS_TEST_VALUES_H
#define DVP_TESTS_TEST_VALUES_H

// Small value builders and a callback recorder shared by the suites.

#include "deltadvp/records.h"

#include <QByteArray>
#include <QtEndian>
#include <initializer_list>
#include <ostream>
#include <vector>

// Raw bytes, each value taken modulo 256.
inline QByteArray Bytes(const std::vector<int> &values)
{
    QByteArray out;
    for (int v : values)
        out.append(static_cast<char>(v));
    return out;
}

// 16-bit values in the host's layout: each low byte first.
inline QByteArray Words(std::initializer_list<quint16> words)
{
    QByteArray bytes;
    for (quint16 w : words) {
        char le[2];
        qToLittleEndian(w, le);
        bytes.append(le, 2);
    }
    return bytes;
}

// One value for the host's read list.
inline ReadItem PolledItem(const char *regType, int start, int count, int station = 1)
{
    ReadItem item;
    item.regType = QString::fromLatin1(regType);
    item.start = start;
    item.count = count;
    item.station = static_cast<unsigned char>(station);
    return item;
}

// One call of the host callback.
struct Notice
{
    int tag, owner, item, status;
    bool operator==(const Notice &o) const
    {
        return tag == o.tag && owner == o.owner && item == o.item && status == o.status;
    }
};

inline void PrintTo(const Notice &n, std::ostream *os)
{
    *os << "(tag " << n.tag << ", owner " << n.owner << ", item " << n.item << ", status "
        << n.status << ")";
}

// The calls of the callback, in order, for tests that drive the poll loop on their own thread.
inline std::vector<Notice> &Notices()
{
    static std::vector<Notice> notices;
    return notices;
}

inline void RecordNotice(int tag, int owner, int item, int status)
{
    Notices().push_back({ tag, owner, item, status });
}

#endif // DVP_TESTS_TEST_VALUES_H
