#ifndef DVP_TESTS_PLANNING_ROWS_H
#define DVP_TESTS_PLANNING_ROWS_H

// Helpers shared by the planning tables: a block as (type, start, count, station), and the read
// frame a block goes out as, which names the table rows.

#include "deltadvp/records.h"
#include "protocol/encoding.h"

#include <ostream>
#include <string>
#include <vector>

struct Block
{
    std::string type;
    int start;
    int count;
    int station = 1;

    bool operator==(const Block &o) const
    {
        return type == o.type && start == o.start && count == o.count && station == o.station;
    }
};

inline std::ostream &operator<<(std::ostream &os, const Block &b)
{
    return os << b.type << " " << b.start << "+" << b.count << " @" << b.station;
}

inline std::vector<Block> BlocksOf(const QList<VarInfo> &list)
{
    std::vector<Block> blocks;
    for (const VarInfo &var : list)
        blocks.push_back({ var.regType.toStdString(), var.start, var.count, var.station });
    return blocks;
}

// The request a block is polled with, without ":" and CR LF: what a failing row shows.
inline std::string ReadFrameName(const Block &b)
{
    const RegisterType *type = FindRegisterType(QString::fromStdString(b.type));
    if (!type)
        return "none";
    const int quantity = IsBitType(*type) ? 8 * b.count : b.count;
    const std::uint16_t address = ModbusAddress(*type, b.start);
    QByteArray body;
    body.append(static_cast<char>(address >> 8));
    body.append(static_cast<char>(address & 0xFF));
    body.append(static_cast<char>((quantity >> 8) & 0xFF));
    body.append(static_cast<char>(quantity & 0xFF));
    const QByteArray frame = EncodeRequest(b.station, type->readFunction, body);
    return frame.mid(1, frame.size() - 3).toStdString();
}

#endif // DVP_TESTS_PLANNING_ROWS_H
