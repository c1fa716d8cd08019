#include "cache/host_writes.h"

#include "driver/driver.h"
#include "planning/block_limits.h"

#include <cstring>

namespace {

// Elements of a write from `address` that its area can take.
int UnitsInArea(const RegisterType &type, int address, int count)
{
    const int slot = AreaSlot(type, address);
    return slot < 0 ? 0 : qMin(count, type.areaUnits - slot);
}

int BytesPerUnit(const RegisterType &type)
{
    return IsBitType(type) ? 1 : 2;
}

} // namespace

QVector<WritePiece> CutHostWrite(const RegisterType &type, int address, int count, int blockSize)
{
    QVector<WritePiece> pieces;
    const int units = count > 0 ? UnitsInArea(type, address, count) : 0;
    if (IsBitType(type)) {
        for (int i = 0; i < units; ++i)
            pieces.append({ address + i, 1, i });
        return pieces;
    }
    const bool halves = type.kind == RegKind::Counter32;
    int step = blockSize > 0 ? blockSize : 1;
    if (halves)
        step = qMax(2, step - step % 2);
    for (int offset = 0; offset < units; offset += step) {
        const int start = address + (halves ? offset / 2 : offset);
        pieces.append({ start, qMin(step, units - offset), 2 * offset });
    }
    return pieces;
}

QByteArray PieceBytes(const QByteArray &data, int from, int length)
{
    QByteArray bytes(length, '\0');
    const int available = qBound(0, data.size() - from, length);
    if (available > 0)
        std::memcpy(bytes.data(), data.constData() + from, static_cast<size_t>(available));
    return bytes;
}

int Delta_DVP_Series::SetRegisterData(const QString &regType, int address, int station,
                                      const QByteArray &data, int count)
{
    const ComInfo *const info = comInfo;
    if (!info || address < 0)
        return 0;
    const bool multiStation = info->multiStation != 0;
    const RegisterType *type = FindRegisterType(regType);

    VarInfo var;
    var.ownerId = 0;
    var.itemId = -1;
    var.operation = 1;
    var.hostParamA = info->hostParamA;
    var.hostParamB = info->hostParamB;
    var.regType = regType;
    var.station = multiStation ? station : info->stationNo;

    if (info->writeMode != 2) {
        // Mirror only: one store of the whole value, nothing for the line.
        var.start = address;
        var.count = type && count > 0 ? UnitsInArea(*type, address, count) : count;
        var.data = data;
        mirror.SetCacheData(var, multiStation);
        return 1;
    }
    // Inputs take no write request; queueing one would only be dropped at dispatch.
    if (!type || type->writeFunction == 0)
        return 0;

    const QVector<WritePiece> pieces
        = CutHostWrite(*type, address, count, EffectiveBlockSize(*info));
    int listSize = 0;
    for (const WritePiece &piece : pieces) {
        var.start = piece.start;
        var.count = piece.count;
        var.data = PieceBytes(data, piece.dataOffset, BytesPerUnit(*type) * piece.count);
        listSize = QueueHostWrite(var, multiStation);
    }
    return listSize;
}
