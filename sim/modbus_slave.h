#ifndef DVP_SIM_MODBUS_SLAVE_H
#define DVP_SIM_MODBUS_SLAVE_H

// A DVP PLC as a Modbus ASCII slave: takes one request frame, executes it on its DvpMemory and
// gives back the reply frame, or nothing where a real PLC stays silent. It can be told to
// misbehave, for all requests or for those touching a range of Modbus addresses, and it keeps
// every frame it was handed so a test can see what went on the wire.
//
// What it takes and how it refuses is the PDU rule of protocol/modbus_pdu.h. It is silent
// for: a frame without ":" first or CR LF last, a character other than "0".."9" and "A".."F"
// between them, an odd number of digits, a wrong LRC, another station's request, a request
// whose length does not fit its function (except 15 and 16, whose data are checked as a
// value), and a broadcast (station 0), which is executed all the same.
// A request refused with an exception changes nothing.
//
// A write of 16 to the 32-bit counters takes register 2j as the high half and register 2j + 1
// as the low half of counter start + j; an odd last register sets only the high half of its
// counter and keeps the low half. 06 writes one register as 16 does, so on a 32-bit counter it
// sets the high half.
//
// A PLC takes reads up to a size of its own, below the Modbus limits; a slave given read limits
// refuses a read of more registers (03, counting as the request's quantity does) or more bits
// (01, 02) than its limit with exception 03, as such a PLC does.
//
// Every write it executes, broadcasts included, is kept as an AppliedWrite, one per element
// written, so that a log can account for each value that reached memory.

#include "protocol/modbus_pdu.h"
#include "sim/dvp_memory.h"

#include <QByteArray>
#include <QList>
#include <cstdint>

enum class FaultMode {
    None, // answer as a PLC does
    Silent, // no answer
    WrongStation, // the right answer, sent as station + 1 (low 8 bits), with its own LRC
    WrongFunction, // the right answer with function code + 1, with its own LRC
    BadLrc, // the right answer with its LRC one too high
    Truncated, // the right answer without its last truncateChars characters
    Exception, // exception exceptionCode instead of the answer; the request is not executed
    Garbage, // as many characters as the answer, alternately 0xFF and "~": no LRC ever matches
    LowercaseHex // the right answer with every hex letter, the LRC's included, in lower case
};

// How the slave misbehaves. A fault meets only requests the slave would answer: it is not
// consulted, and not used up, by frames it ignores, other stations' requests and broadcasts.
// Except for Exception, the request is executed and only its answer is spoilt.
struct Fault
{
    FaultMode mode = FaultMode::None;
    int times = -1; // requests still to misbehave on, then the slave recovers; -1 for ever
    bool anyAddress = true; // else only requests touching firstAddress..lastAddress
    std::uint16_t firstAddress = 0;
    std::uint16_t lastAddress = 0xFFFF;
    int truncateChars = 1; // Truncated
    std::uint8_t exceptionCode = 0x04; // Exception

    static Fault Always(FaultMode mode, int times = -1);
    // Only requests whose elements include a Modbus address in first..last. A request for
    // an unknown function touches no address.
    static Fault ForAddresses(FaultMode mode, std::uint16_t first, std::uint16_t last,
                              int times = -1);
};

// The largest reads a slave takes; 0: up to the Modbus limits (protocol/modbus_pdu.h).
struct ReadLimits
{
    int registers = 0; // quantity of a 03
    int bits = 0; // quantity of a 01 or 02
};

// One element a request wrote: a bit (0 or 1), a 16-bit register, or a whole 32-bit counter.
struct AppliedWrite
{
    int station = 0;
    DeviceElement element;
    std::uint32_t value = 0;
};

class ModbusAsciiSlave
{
public:
    ModbusAsciiSlave(int station, DvpMemory &memory);

    // One request frame (":" ... CR LF) in, the reply frame out; empty when the PLC stays
    // silent.
    QByteArray Answer(const QByteArray &request);

    int Station() const { return m_station; }

    // Replaces the current fault; Fault() restores normal answers.
    void SetFault(const Fault &fault) { m_fault = fault; }
    // The fault in force, with `times` counted down; mode None once it is used up.
    const Fault &CurrentFault() const { return m_fault; }

    void SetReadLimits(const ReadLimits &limits) { m_limits = limits; }

    // Every frame handed to Answer, answered or not, in order, exactly as received.
    const QList<QByteArray> &Requests() const { return m_requests; }
    void ClearRequests() { m_requests.clear(); }

    // Every element written since the last TakeAppliedWrites, in the order written.
    QList<AppliedWrite> TakeAppliedWrites();

private:
    struct Reply
    {
        std::uint8_t function = 0;
        QByteArray body;
    };
    struct AddressSpan
    {
        bool known = false;
        int first = 0;
        int last = 0;
    };

    static AddressSpan SpanOf(std::uint8_t function, const QByteArray &body);
    static Reply ExceptionReply(std::uint8_t function, std::uint8_t code);

    Fault TakeFault(std::uint8_t function, const QByteArray &body);
    Reply Execute(std::uint8_t function, const QByteArray &body);
    bool BeyondReadLimit(const PduRequest &request) const;
    static Reply ToReply(const QByteArray &pdu);
    Reply ReadBits(const PduRequest &request) const;
    Reply ReadRegisters(const PduRequest &request) const;
    void StoreRegisters(const DeviceElement &first, const QByteArray &registers, int quantity);
    void WriteCounters(const DeviceElement &first, const QByteArray &registers, int quantity);
    void StoreBit(const DeviceElement &element, bool on);
    void StoreWord(const DeviceElement &element, std::uint16_t value);
    void StoreCounter(const DeviceElement &counter, std::uint32_t value);
    QByteArray Encode(const Reply &reply, const Fault &fault) const;

    int m_station;
    DvpMemory &m_memory;
    Fault m_fault;
    ReadLimits m_limits;
    QList<QByteArray> m_requests;
    QList<AppliedWrite> m_applied;
};

#endif // DVP_SIM_MODBUS_SLAVE_H
