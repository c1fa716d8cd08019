// The Modbus TCP gateway's request path (MBAP framing and the plan for each PDU) with any
// stream of bytes, and with well-framed requests of any function, address and quantity. The
// framing takes nothing from a partial frame and at most one frame at a time; a plan that
// would reach the line (a read or a write) names only elements inside one device, as the
// simulated PLC itself would carry it out; everything the PLC refuses is refused with the
// PLC's own exception and reaches nothing.

#include "fuzz_input.h"
#include "host/gateway/gateway_plan.h"
#include "host/gateway/mbap.h"
#include "protocol/encoding.h"
#include "sim/modbus_slave.h"

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void Broken(const char *what, int line)
{
    std::fprintf(stderr, "invariant broken (gateway_request_fuzzer.cpp:%d): %s\n", line, what);
    std::abort();
}

#define GW_CHECK(condition)                                                                        \
    do {                                                                                           \
        if (!(condition))                                                                          \
            Broken(#condition, __LINE__);                                                          \
    } while (0)

constexpr int kStation = 1;

// A request as a Modbus TCP client sends it: mostly a plausible MBAP header and PDU.
QByteArray ClientFrame(FuzzInput &in)
{
    static const std::uint8_t kFunctions[]
        = { 0x01, 0x02, 0x03, 0x05, 0x06, 0x0F, 0x10, 0x04, 0x00, 0x81 };
    QByteArray pdu;
    pdu.append(static_cast<char>(kFunctions[in.Below(sizeof kFunctions)]));
    const int address = in.Value();
    AppendWord16(pdu, static_cast<std::uint16_t>(address));
    const int quantity = in.Bit() ? in.SmallValue(130) : in.Value();
    AppendWord16(pdu, static_cast<std::uint16_t>(quantity));
    const auto function = static_cast<std::uint8_t>(pdu.at(0));
    if (function == kWriteMultipleCoils || function == kWriteMultipleRegisters) {
        const int needed = function == kWriteMultipleCoils ? ((quantity & 0xFFFF) + 7) / 8
                                                           : 2 * (quantity & 0xFFFF);
        const int bytes = in.Bit() ? needed & 0xFF : in.Byte();
        pdu.append(static_cast<char>(bytes));
        pdu.append(in.Bytes(bytes));
    }
    if (in.Below(8) == 0)
        pdu = in.Bytes(in.Below(260));
    const int units[] = { kStation, kStation, kStation, 0, 2, 255 };
    QByteArray frame;
    AppendWord16(frame, static_cast<std::uint16_t>(in.Int16()));
    AppendWord16(frame, in.Below(16) == 0 ? static_cast<std::uint16_t>(in.Int16()) : 0);
    const int length = in.Below(16) == 0 ? in.Int16() & 0xFFFF : pdu.size() + 1;
    AppendWord16(frame, static_cast<std::uint16_t>(length));
    frame.append(static_cast<char>(units[in.Below(6)]));
    return frame + pdu;
}

void CheckPlan(const PlanContext &context, const MbapFrame &frame, const GatewayPlan &plan)
{
    GW_CHECK(!frame.pdu.isEmpty() && frame.pdu.size() <= kMaxPduSize);
    const auto function = static_cast<std::uint8_t>(frame.pdu.at(0));
    if (plan.kind == GatewayPlan::Answer) {
        GW_CHECK(plan.answer.size() == 2);
        GW_CHECK(static_cast<std::uint8_t>(plan.answer.at(0)) == (function | 0x80));
        return;
    }
    if (plan.kind == GatewayPlan::Silent) {
        GW_CHECK(frame.unit == 0);
        return;
    }
    // What reaches the line is what the PLC itself carries out, inside one device.
    GW_CHECK(!(context.readOnly && IsWriteFunction(function)));
    PduRequest request;
    GW_CHECK(CheckPdu(function, frame.pdu.mid(1), &request, PduView::Gateway) == 0);
    const Item &item = plan.item;
    GW_CHECK(item.type && item.count >= 1);
    GW_CHECK(AreaSlot(*item.type, item.start) >= 0);
    GW_CHECK(AreaSlot(*item.type, item.start + item.count - 1) >= 0);
    GW_CHECK(CrossedBoundary(*item.type, item.start, item.count) == 0);
    if (plan.kind == GatewayPlan::Read) {
        GW_CHECK(!IsWriteFunction(function));
        return;
    }
    int written = 0;
    for (const WriteRequest &w : plan.writes) {
        GW_CHECK(w.item.type == item.type && w.item.start == item.start + written);
        written += w.item.count;
        GW_CHECK(!item.IsBit() || w.value <= 1);
        GW_CHECK(item.IsCounter32() || w.value <= 0xFFFF);
    }
    GW_CHECK(written == item.count);
}

// The simulated PLC's answer to the same PDU at the same station: the exception it gives, 0
// when it carries the request out.
int PlcException(const QByteArray &pdu)
{
    DvpMemory memory;
    ModbusAsciiSlave slave(kStation, memory);
    const QByteArray reply
        = slave.Answer(EncodeRequest(kStation, static_cast<std::uint8_t>(pdu.at(0)), pdu.mid(1)));
    if (reply.isEmpty())
        return -1; // silent: the PDU does not fit its function
    const std::uint8_t function = HexByteAt(reply, 3);
    return (function & 0x80) != 0 ? HexByteAt(reply, 5) : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzInput in(data, size);
    PlanContext context;
    context.readOnly = in.Below(8) == 0;
    context.multiStation = in.Below(4) == 0;
    context.station = kStation;
    QByteArray stream = in.Bit() ? in.Bytes(in.Below(600)) : QByteArray();
    while (!in.Empty() && stream.size() < 2000)
        stream += ClientFrame(in);

    for (int frames = 0; frames < 64; ++frames) {
        const int before = stream.size();
        MbapFrame frame;
        QString why;
        const MbapTake take = TakeMbapFrame(&stream, &frame, &why);
        if (take == MbapTake::NeedMore) {
            GW_CHECK(stream.size() == before);
            break;
        }
        if (take == MbapTake::Malformed) {
            GW_CHECK(!why.isEmpty() && stream.size() == before);
            break;
        }
        GW_CHECK(before - stream.size() == kMbapHeaderSize + frame.pdu.size());
        const GatewayPlan plan = PlanRequest(context, frame.unit, frame.pdu);
        CheckPlan(context, frame, plan);
        if (frame.unit != kStation || context.readOnly)
            continue;
        // The gateway refuses what the PLC refuses, with the PLC's code, and carries out what
        // it carries out (except a half of a 32-bit counter, refused with 04); the counter
        // pairs are the gateway's own.
        const int plc = PlcException(frame.pdu);
        const bool pairs = frame.pdu.size() >= 3
            && NamesCounterPairs(static_cast<std::uint8_t>(frame.pdu.at(0)),
                                 Word16At(frame.pdu, 1));
        if (pairs && plan.kind == GatewayPlan::Read) {
            GW_CHECK(plan.item.IsCounter32() && plan.request.pairs);
        } else if (plc > 0 && !pairs) {
            GW_CHECK(plan.kind == GatewayPlan::Answer);
            GW_CHECK(static_cast<std::uint8_t>(plan.answer.at(1)) == plc);
        } else if (plc == 0) {
            GW_CHECK(plan.kind != GatewayPlan::Answer
                     || static_cast<std::uint8_t>(plan.answer.at(1)) == kExceptionServerFailure);
        }
    }
    return 0;
}
