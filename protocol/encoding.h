#ifndef DVP_PROTOCOL_ENCODING_H
#define DVP_PROTOCOL_ENCODING_H

// protocol/ holds the wire rules (register types, address map, framing, LRC, request builders,
// Modbus PDU rules); it includes the public interface (deltadvp/) and itself, nothing else.

// Modbus ASCII framing for DVP PLCs: hex digits, LRC, the request layout, the DVP address map,
// the crossing rule at M1536 and D4096, the reply geometry and whether an answer fits its
// request. Every builder, the answer check, the decoder and the simulated PLC use these and
// nothing else.

#include "protocol/register_types.h"

#include <QByteArray>
#include <cstdint>
#include <optional>

// Uppercase hex digit of the low 4 bits of v.
char HexDigit(unsigned v);

// Appends the two hex digits of a byte, high nibble first.
void AppendHexByte(QByteArray &out, std::uint8_t byte);

// The value of one received character, as the answer check reads it: 0 below "0" (bytes 0x80 to
// 0xFF included) and for "@"; c - 0x30 for "0" to "?"; c - 0x37 above "@". Not reduced, so
// "a" is 42: lowercase never matches a digit compared whole.
// The answer check and the decoder read every received character through it: one look-up in
// a table computed at compile time by the rule above.
struct DigitValueTable
{
    constexpr DigitValueTable()
        : values()
    {
        for (int c = 0; c < 256; ++c) {
            const bool none = c < '0' || c >= 0x80 || c == '@';
            values[c] = static_cast<signed char>(none ? 0 : c <= '?' ? c - 0x30 : c - 0x37);
        }
    }
    signed char values[256];
};
inline constexpr DigitValueTable kDigitValues {};

inline int DigitValue(char c)
{
    return kDigitValues.values[static_cast<unsigned char>(c)];
}

// DigitValue modulo 16: the nibble a received character stands for in a message.
inline int HexDigitValue(char c)
{
    return DigitValue(c) & 0x0F;
}

// The byte whose two hex characters start at `pos`; characters missing from `text` count as 0.
inline std::uint8_t HexByteAt(const QByteArray &text, int pos)
{
    const char *chars = text.constData();
    const int size = text.size();
    const char high = pos >= 0 && pos < size ? chars[pos] : '0';
    const char low = pos + 1 >= 0 && pos + 1 < size ? chars[pos + 1] : '0';
    return static_cast<std::uint8_t>(HexDigitValue(high) * 16 + HexDigitValue(low));
}

// Two's complement of the 8-bit sum of the message bytes.
std::uint8_t ComputeLrc(const QByteArray &bytes);
std::uint8_t ComputeLrc(const std::uint8_t *bytes, int count);

// How a received answer of the expected length relates to the request it answers (`request`
// as sent, `read` for a read, whose answer carries `dataBytes` data bytes):
enum class AnswerFit {
    Fits, // ":" first, the LRC matches, the station and function echoed, for a read the byte
          // count, for a write the address and value or quantity echoed
    NotAFrame, // no ":" first, or the LRC does not match (lowercase LRC digits never match;
               // lowercase message digits read fine)
    OtherStation, // a sound frame from another station
    OtherRequest // a sound frame from the station that answers another request: another
                 // function, byte count or echo
};
AnswerFit FitOfAnswer(const QByteArray &request, const QByteArray &answer, bool read,
                      int dataBytes);

// ":" station function body LRC CR LF; only the low 8 bits of the station are sent.
QByteArray EncodeRequest(int station, std::uint8_t function, const QByteArray &body);
QByteArray EncodeRequest(int station, std::uint8_t function, const std::uint8_t *body,
                         int bodySize);

// The Modbus address of an element; only the low 16 bits of the result are meaningful.
std::uint16_t ModbusAddress(const RegisterType &type, int element);

// One element of one device: "D" element 100 is D100, "X" element 15 is X17, "32CV" element 200
// is the 32-bit counter C200.
struct DeviceElement
{
    const RegisterType *type = nullptr;
    int element = 0;
};

// Whether a request of `function` reaches the elements of `type`, as the PLC's protocol table
// has it: 02 every bit device; 01, 05 and 15 every bit device but X; 03, 06 and 16 the
// registers and the 32-bit counters. Bit devices and registers that share addresses (T and TV,
// C and CV) are told apart by the function.
bool FunctionReaches(std::uint8_t function, const RegisterType &type);

// The inverse of ModbusAddress: the element `address` names for a request of `function`; none
// for an address outside every device that function reaches.
std::optional<DeviceElement> LocateElement(std::uint8_t function, std::uint16_t address);

// The first of `elements` consecutive elements from `address`, all of one device and on one
// side of its boundary; none when the range leaves the device, crosses M1536 or D4096, or
// starts where the function reaches nothing.
std::optional<DeviceElement> LocateRange(std::uint8_t function, int address, int elements);

// The boundary that the range of `elements` elements from `start` crosses (1536 for "M", 4096 for
// "D"), or 0 when it crosses none. A range ending exactly at the boundary does not cross.
int CrossedBoundary(const RegisterType &type, std::int64_t start, std::int64_t elements);

// What the answer to a request must look like.
struct ReplyGeometry
{
    int replyLength = 0; // characters; 0 when no answer is expected (station 0)
    int dataOffset = 0; // index of the first data character
    int dataChars = 0; // number of data characters
};

// Data bytes of the reply to a read of `count` units (groups of 8 bits, registers, counters).
int ReadDataBytes(const RegisterType &type, int count);

ReplyGeometry ReadReplyGeometry(const RegisterType &type, int station, int count);

// A write is answered by a 17-character echo of its header that carries no data.
ReplyGeometry WriteReplyGeometry(int station);

// Characters of an answer besides its data: ":", station, function, byte count, LRC, CR LF.
constexpr int kReadReplyOverhead = 11;
// Every read request and single-coil write, and every write echo.
constexpr int kShortFrameLength = 17;

#endif // DVP_PROTOCOL_ENCODING_H
