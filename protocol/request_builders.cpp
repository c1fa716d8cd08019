#include "protocol/request_builders.h"

#include "protocol/encoding.h"

namespace {

void AppendWord(QByteArray &body, unsigned value)
{
    body.append(static_cast<char>((value >> 8) & 0xFF));
    body.append(static_cast<char>(value & 0xFF));
}

// The four body bytes of a read or a single-coil write, high bytes first, on the stack: only
// the request's own characters are allocated.
struct TwoWords
{
    TwoWords(unsigned first, unsigned second)
        : bytes { static_cast<std::uint8_t>((first >> 8) & 0xFF),
                  static_cast<std::uint8_t>(first & 0xFF),
                  static_cast<std::uint8_t>((second >> 8) & 0xFF),
                  static_cast<std::uint8_t>(second & 0xFF) }
    {
    }
    QByteArray Encode(int station, std::uint8_t function) const
    {
        return EncodeRequest(station, function, bytes, 4);
    }
    std::uint8_t bytes[4];
};

ComFrame FrameFor(const VarInfo &var, int start, int count, QByteArray frame,
                  const ReplyGeometry &reply)
{
    ComFrame f;
    f.var = var;
    f.var.start = start;
    f.var.count = count;
    f.frame = std::move(frame);
    f.frameLength = f.frame.size();
    f.replyLength = reply.replyLength;
    f.dataOffset = reply.dataOffset;
    f.dataChars = reply.dataChars;
    return f;
}

// The quantity field of a request: bits for bit-type reads, registers (or counters) otherwise.
std::int64_t ReadQuantity(const RegisterType &type, std::int64_t count)
{
    return IsBitType(type) ? 8 * count : count;
}

// A quantity the 16-bit field cannot carry has no request; its reply geometry would overflow
// the frame record's fields too.
bool QuantityFits(std::int64_t quantity)
{
    return quantity >= 0 && quantity <= 0xFFFF;
}

// The read request for `count` units from element `start`. Called with a count whose quantity
// fits its field.
ComFrame ReadFrame(const VarInfo &var, const RegisterType &type, int start, int count)
{
    const TwoWords body(ModbusAddress(type, start),
                        static_cast<unsigned>(ReadQuantity(type, count)));
    return FrameFor(var, start, count, body.Encode(var.station, type.readFunction),
                    ReadReplyGeometry(type, var.station, count));
}

const RegisterType *ReadableType(const VarInfo &var)
{
    const RegisterType *type = FindRegisterType(var.regType);
    return type && QuantityFits(ReadQuantity(*type, var.count)) ? type : nullptr;
}

// Register writes: the quantity is the register count; "X" and unknown names have no write.
const RegisterType *WritableType(const VarInfo &var, bool registers)
{
    const RegisterType *type = FindRegisterType(var.regType);
    if (!type || type->writeFunction == 0)
        return nullptr;
    return !registers || QuantityFits(var.count) ? type : nullptr;
}

void Finish(ComInfo &info, int frames)
{
    info.frameCount = frames;
    info.framesDone = 0;
}

void PlainRead(const VarInfo &var, QList<ComFrame> &queue, ComInfo &info)
{
    const RegisterType *type = ReadableType(var);
    if (!type)
        return;
    queue.append(ReadFrame(var, *type, var.start, var.count));
    Finish(info, 1);
}

// Cut at the type's boundary: the first request covers start .. boundary - 1, the second
// starts at the boundary itself, whose Modbus address does not follow on from the first's.
void SplitRead(const VarInfo &var, QList<ComFrame> &queue, ComInfo &info)
{
    const RegisterType *type = ReadableType(var);
    if (!type)
        return;
    const int unit = IsBitType(*type) ? 8 : 1;
    const int firstCount = (type->boundary - var.start) / unit;
    queue.append(ReadFrame(var, *type, var.start, firstCount));
    queue.append(ReadFrame(var, *type, type->boundary, var.count - firstCount));
    Finish(info, 2);
}

// The host's value bytes of register j of a write, low byte first; a missing byte is 0. In
// single-station mode a whole "32CV" counter is one little-endian 32-bit value, so its halves
// are exchanged to go out high half first.
quint16 HostRegister(const VarInfo &var, const RegisterType &type, const ComInfo &info, int j)
{
    int source = j;
    if (type.kind == RegKind::Counter32 && info.multiStation == 0 && (j ^ 1) < var.count)
        source = j ^ 1;
    const auto byte = [&var](int i) {
        return i < var.data.size() ? static_cast<quint8>(var.data.at(i)) : quint8(0);
    };
    return static_cast<quint16>(byte(2 * source) | byte(2 * source + 1) << 8);
}

ComFrame RegisterWriteFrame(const VarInfo &var, const RegisterType &type, const ComInfo &info,
                            int start, int firstRegister, int registers)
{
    QByteArray body;
    AppendWord(body, ModbusAddress(type, start));
    AppendWord(body, static_cast<unsigned>(registers));
    body.append(static_cast<char>((2 * registers) & 0xFF));
    for (int j = firstRegister; j < firstRegister + registers; ++j)
        AppendWord(body, HostRegister(var, type, info, j));
    return FrameFor(var, start, registers, EncodeRequest(var.station, type.writeFunction, body),
                    WriteReplyGeometry(var.station));
}

bool CrossesBoundary(const VarInfo &var, const RegisterType &type)
{
    const std::int64_t unit = IsBitType(type) ? 8 : 1;
    return CrossedBoundary(type, var.start, unit * var.count) != 0;
}

} // namespace

void BuildBitRead(const VarInfo &var, QList<ComFrame> &queue, ComInfo &info)
{
    PlainRead(var, queue, info);
}

void BuildRegisterRead(const VarInfo &var, QList<ComFrame> &queue, ComInfo &info)
{
    PlainRead(var, queue, info);
}

void BuildSplitBitRead(const VarInfo &var, QList<ComFrame> &queue, ComInfo &info)
{
    SplitRead(var, queue, info);
}

void BuildSplitRegisterRead(const VarInfo &var, QList<ComFrame> &queue, ComInfo &info)
{
    SplitRead(var, queue, info);
}

void DispatchRead(const VarInfo &var, QList<ComFrame> &queue, ComInfo &info)
{
    const RegisterType *type = FindRegisterType(var.regType);
    if (!type)
        return;
    const bool split = CrossesBoundary(var, *type);
    if (IsBitType(*type))
        (split ? BuildSplitBitRead : BuildBitRead)(var, queue, info);
    else
        (split ? BuildSplitRegisterRead : BuildRegisterRead)(var, queue, info);
}

void BuildCoilWrite(const VarInfo &var, QList<ComFrame> &queue, ComInfo &info)
{
    const RegisterType *type = WritableType(var, false);
    if (!type)
        return;
    const bool on = !var.data.isEmpty() && var.data.at(0) == 1;
    const TwoWords body(ModbusAddress(*type, var.start), on ? 0xFF00 : 0x0000);
    queue.append(FrameFor(var, var.start, var.count, body.Encode(var.station, type->writeFunction),
                          WriteReplyGeometry(var.station)));
    Finish(info, 1);
}

void BuildRegisterWrite(const VarInfo &var, QList<ComFrame> &queue, ComInfo &info)
{
    const RegisterType *type = WritableType(var, true);
    if (!type)
        return;
    queue.append(RegisterWriteFrame(var, *type, info, var.start, 0, var.count));
    Finish(info, 1);
}

void BuildSplitRegisterWrite(const VarInfo &var, QList<ComFrame> &queue, ComInfo &info)
{
    const RegisterType *type = WritableType(var, true);
    if (!type)
        return;
    const int low = type->boundary - var.start;
    queue.append(RegisterWriteFrame(var, *type, info, var.start, 0, low));
    queue.append(RegisterWriteFrame(var, *type, info, type->boundary, low, var.count - low));
    Finish(info, 2);
}

bool DispatchWrite(const VarInfo &var, QList<ComFrame> &queue, ComInfo &info)
{
    const RegisterType *type = FindRegisterType(var.regType);
    if (!type || type->writeFunction == 0)
        return false;
    const int queued = queue.size();
    if (IsBitType(*type))
        BuildCoilWrite(var, queue, info);
    else if (CrossesBoundary(var, *type))
        BuildSplitRegisterWrite(var, queue, info);
    else
        BuildRegisterWrite(var, queue, info);
    return queue.size() > queued;
}
