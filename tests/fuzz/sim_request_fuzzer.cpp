// The simulated PLC's request parser with any bytes, and with well-framed requests of any
// function, address and quantity, under any fault. Whatever comes in, the answer is nothing
// or one frame of bounded length; a healthy slave's answer is a correct frame from its own
// station; and a request it stays silent on or refuses changes none of its memory.

#include "fuzz_input.h"
#include "protocol/encoding.h"
#include "sim/modbus_slave.h"

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void Broken(const char *what, int line)
{
    std::fprintf(stderr, "invariant broken (sim_request_fuzzer.cpp:%d): %s\n", line, what);
    std::abort();
}

#define SIM_CHECK(condition)                                                                       \
    do {                                                                                           \
        if (!(condition))                                                                          \
            Broken(#condition, __LINE__);                                                          \
    } while (0)

Fault AnyFault(FuzzInput &in)
{
    Fault fault;
    fault.mode = static_cast<FaultMode>(in.Below(9));
    fault.times = in.Below(4) - 1;
    fault.anyAddress = in.Bit();
    fault.firstAddress = static_cast<std::uint16_t>(in.Int16());
    fault.lastAddress = static_cast<std::uint16_t>(in.Int16());
    fault.truncateChars = in.Value();
    fault.exceptionCode = in.Byte();
    return fault;
}

// A framed request: ":" hex message LRC CR LF, its message mostly a plausible one.
QByteArray FramedRequest(FuzzInput &in, int station)
{
    static const std::uint8_t kFunctions[]
        = { 0x01, 0x02, 0x03, 0x05, 0x10, 0x06, 0x0F, 0x00, 0x81 };
    const int to = in.Below(8) == 0 ? in.Byte() : station;
    const auto function = kFunctions[in.Below(sizeof kFunctions)];
    QByteArray body;
    const int address = in.Value();
    body.append(static_cast<char>(address >> 8));
    body.append(static_cast<char>(address));
    const int quantity = in.Value();
    body.append(static_cast<char>(quantity >> 8));
    body.append(static_cast<char>(quantity));
    if (function == 0x10) {
        const int bytes = in.Bit() ? 2 * (quantity & 0x7F) : in.Byte();
        body.append(static_cast<char>(bytes));
        body.append(in.Bytes(bytes));
    }
    if (in.Below(8) == 0)
        body = in.Bytes(in.Below(40));
    return EncodeRequest(to, function, body);
}

bool IsUpperHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

void CheckHealthyReply(const QByteArray &reply, int station)
{
    SIM_CHECK(reply.size() >= 11 && reply.size() % 2 == 1);
    SIM_CHECK(reply.at(0) == ':' && reply.endsWith("\r\n"));
    QByteArray message;
    for (int i = 1; i < reply.size() - 2; ++i)
        SIM_CHECK(IsUpperHex(reply.at(i)));
    for (int i = 1; i + 1 < reply.size() - 4; i += 2)
        message.append(static_cast<char>(HexByteAt(reply, i)));
    SIM_CHECK(ComputeLrc(message) == HexByteAt(reply, reply.size() - 4));
    SIM_CHECK(static_cast<std::uint8_t>(message.at(0)) == (station & 0xFF));
}

bool SameMemory(const DvpMemory &a, const DvpMemory &b)
{
    for (const RegisterType &type : kRegisterTypes) {
        const bool counters = type.kind == RegKind::Counter32;
        for (int e = type.firstElement; e < type.firstElement + (counters ? 56 : type.areaUnits);
             ++e) {
            if (counters ? a.Counter32(e) != b.Counter32(e)
                         : (IsBitType(type) ? a.Bit(type, e) != b.Bit(type, e)
                                            : a.Word(type, e) != b.Word(type, e)))
                return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzInput in(data, size);
    DvpMemory memory;
    const int station = 1 + in.Below(247);
    ModbusAsciiSlave slave(station, memory);
    const bool healthy = in.Bit();
    if (!healthy)
        slave.SetFault(AnyFault(in));
    for (int i = 0; i < 16 && !in.Empty(); ++i) {
        const QByteArray request = in.Bit() ? FramedRequest(in, station) : in.Bytes(in.Below(80));
        const DvpMemory before = memory;
        const QByteArray reply = slave.Answer(request);
        // The longest real answer: 125 registers, or 125 counters of four bytes each.
        SIM_CHECK(reply.size() <= 11 + 2 * 500 + 8);
        SIM_CHECK(slave.Requests().size() == 1 && slave.Requests().first() == request);
        slave.ClearRequests();
        if (!healthy)
            continue;
        const bool broadcast = request.size() > 3 && HexByteAt(request, 1) == 0;
        if (!reply.isEmpty()) {
            CheckHealthyReply(reply, station);
            if (HexByteAt(reply, 3) & 0x80)
                SIM_CHECK(SameMemory(before, memory));
        } else if (!broadcast) {
            SIM_CHECK(SameMemory(before, memory));
        }
    }
    return 0;
}
