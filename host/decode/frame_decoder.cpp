#include "host/decode/frame_decoder.h"

#include "host/items/items.h"
#include "protocol/encoding.h"
#include "protocol/modbus_functions.h"
#include "sim/dvp_memory.h"
#include "sim/line_text.h"

#include <QtEndian>
#include <algorithm>

namespace {

bool IsRead(int function)
{
    return function == kReadCoils || function == kReadDiscreteInputs
        || function == kReadHoldingRegisters;
}

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

std::uint16_t Word(const QByteArray &bytes, int at)
{
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes.at(at)) << 8
                                      | static_cast<std::uint8_t>(bytes.at(at + 1)));
}

// The device element an address names for a function.
std::optional<DeviceElement> Locate(int function, std::uint16_t address)
{
    return LocateElement(static_cast<std::uint8_t>(function), address);
}

QString NameOf(const DeviceElement &at, int offset)
{
    return ElementName(*at.type, at.element + offset);
}

// The values of read data as the elements from `at`: bits LSB first, registers, or 32-bit
// counters (two registers each, high half first).
QStringList ReadValues(const DeviceElement &at, int quantity, const QByteArray &data)
{
    QStringList values;
    if (at.type->kind == RegKind::Bit) {
        const int bits = std::min(quantity, static_cast<int>(data.size()) * 8);
        for (int i = 0; i < bits; ++i) {
            const int bit = (static_cast<std::uint8_t>(data.at(i / 8)) >> (i % 8)) & 1;
            values << NameOf(at, i) + QLatin1Char('=') + QString::number(bit);
        }
    } else if (at.type->kind == RegKind::Counter32) {
        for (int i = 0; 4 * i + 3 < data.size() && i < quantity; ++i) {
            const std::uint32_t v
                = static_cast<std::uint32_t>(Word(data, 4 * i)) << 16 | Word(data, 4 * i + 2);
            values << NameOf(at, i) + QLatin1Char('=') + QString::number(v);
        }
    } else {
        for (int i = 0; 2 * i + 1 < data.size() && i < quantity; ++i)
            values << NameOf(at, i) + QLatin1Char('=') + QString::number(Word(data, 2 * i));
    }
    return values;
}

// Registers written by 16 from `at`: words, or for the 32-bit counters pairs high half first.
QStringList WrittenRegisters(const DeviceElement &at, const QByteArray &data)
{
    QStringList values;
    if (at.type->kind == RegKind::Counter32) {
        int i = 0;
        for (; 4 * i + 3 < data.size(); ++i) {
            const std::uint32_t v
                = static_cast<std::uint32_t>(Word(data, 4 * i)) << 16 | Word(data, 4 * i + 2);
            values << NameOf(at, i) + QLatin1Char('=') + QString::number(v);
        }
        if (4 * i + 1 < data.size())
            values << NameOf(at, i) + QStringLiteral(" high half=")
                    + QString::number(Word(data, 4 * i));
        return values;
    }
    for (int i = 0; 2 * i + 1 < data.size(); ++i)
        values << NameOf(at, i) + QLatin1Char('=') + QString::number(Word(data, 2 * i));
    return values;
}

void DecodeBody(DecodedFrame &f, const QByteArray &body, bool answerExpected)
{
    const int fn = f.function;
    if (fn & 0x80) {
        f.kind = FrameKind::Exception;
        if (body.size() >= 1)
            f.exceptionCode = static_cast<std::uint8_t>(body.at(0));
        if (body.size() != 1)
            f.problem = QStringLiteral("an exception answer carries one byte");
        return;
    }
    const auto setAddress = [&f](std::uint16_t address) {
        f.hasAddress = true;
        f.address = address;
        if (const auto at = Locate(f.function, address))
            f.element = NameOf(*at, 0);
    };
    if (IsRead(fn)) {
        const bool countFits
            = body.size() >= 1 && static_cast<std::uint8_t>(body.at(0)) == body.size() - 1;
        if (countFits && (answerExpected || body.size() != 4)) {
            f.kind = FrameKind::Answer;
            f.byteCount = static_cast<std::uint8_t>(body.at(0));
            f.data = body.mid(1);
        } else if (body.size() == 4 && !answerExpected) {
            f.kind = FrameKind::Request;
            setAddress(Word(body, 0));
            f.quantity = Word(body, 2);
        } else {
            f.kind = answerExpected ? FrameKind::Answer : FrameKind::Unknown;
            f.problem = body.size() >= 1 ? QStringLiteral("the byte count does not fit the data")
                                         : QStringLiteral("no data");
            if (body.size() >= 1) {
                f.byteCount = static_cast<std::uint8_t>(body.at(0));
                f.data = body.mid(1);
            }
        }
        return;
    }
    if (fn == kWriteSingleCoil || fn == kWriteSingleRegister) {
        f.kind = answerExpected ? FrameKind::Answer : FrameKind::Request;
        if (body.size() != 4) {
            f.problem = QStringLiteral("expected an address and a value");
            return;
        }
        setAddress(Word(body, 0));
        f.quantity = 1;
        f.data = body.mid(2);
        return;
    }
    if (fn == kWriteMultipleRegisters || fn == kWriteMultipleCoils) {
        if (body.size() == 4) {
            f.kind = FrameKind::Answer;
            setAddress(Word(body, 0));
            f.quantity = Word(body, 2);
            return;
        }
        f.kind = answerExpected ? FrameKind::Answer : FrameKind::Request;
        if (body.size() < 5) {
            f.problem = QStringLiteral("too short for its function");
            return;
        }
        setAddress(Word(body, 0));
        f.quantity = Word(body, 2);
        f.byteCount = static_cast<std::uint8_t>(body.at(4));
        f.data = body.mid(5);
        if (f.byteCount != f.data.size())
            f.problem = QStringLiteral("the byte count does not fit the data");
        return;
    }
    f.kind = FrameKind::Unknown;
    f.problem = QStringLiteral("function %1 is not one a DVP answers").arg(fn);
}

void DecodeValues(DecodedFrame &f)
{
    if ((f.kind != FrameKind::Request && f.kind != FrameKind::Answer) || !f.hasAddress
        || f.element.isEmpty() || IsRead(f.function))
        return;
    const auto at = Locate(f.function, f.address);
    if (!at)
        return;
    if (f.function == kWriteSingleCoil && f.data.size() == 2) {
        const std::uint16_t v = Word(f.data, 0);
        f.values << NameOf(*at, 0)
                + (v == 0xFF00  ? QStringLiteral("=1")
                       : v == 0 ? QStringLiteral("=0")
                                : QStringLiteral("=?"));
    } else if (f.function == kWriteSingleRegister && f.data.size() == 2) {
        f.values << NameOf(*at, 0) + QLatin1Char('=') + QString::number(Word(f.data, 0));
    } else if (f.function == kWriteMultipleRegisters) {
        f.values = WrittenRegisters(*at, f.data);
    } else if (f.function == kWriteMultipleCoils) {
        f.values = ReadValues(*at, f.quantity, f.data);
    }
}

} // namespace

DecodedFrame DecodeFrame(const QByteArray &chars, const QByteArray &request)
{
    DecodedFrame f;
    DecodedFrame req;
    const bool againstRequest = !request.isEmpty();
    if (againstRequest)
        req = DecodeFrame(request);
    f.framed = chars.startsWith(':') && chars.endsWith("\r\n");
    int first = chars.startsWith(':') ? 1 : 0;
    int end = chars.size();
    while (end > first && (chars.at(end - 1) == '\n' || chars.at(end - 1) == '\r'))
        --end;
    const QByteArray digits = chars.mid(first, end - first);
    if (chars.isEmpty()) {
        f.problem = QStringLiteral("nothing");
        return f;
    }
    if (!chars.startsWith(':'))
        f.problem = QStringLiteral("no ':' first");
    if (!std::all_of(digits.begin(), digits.end(), IsHexDigit)) {
        f.problem = QStringLiteral("a character other than a hex digit");
        return f;
    }
    if (digits.size() % 2 != 0) {
        f.problem = QStringLiteral("an odd number of hex digits");
        return f;
    }
    for (int i = 0; i + 1 < digits.size(); i += 2)
        f.bytes.append(
            static_cast<char>(HexDigitValue(digits.at(i)) << 4 | HexDigitValue(digits.at(i + 1))));
    if (f.bytes.size() < 3) {
        f.problem = QStringLiteral("too short for station, function and LRC");
        return f;
    }
    if (f.problem.isEmpty() && !f.framed)
        f.problem = QStringLiteral("no CR LF last");
    const QByteArray message = f.bytes.left(f.bytes.size() - 1);
    f.lrcPresent = true;
    f.lrc = static_cast<std::uint8_t>(f.bytes.back());
    f.expectedLrc = ComputeLrc(message);
    f.lrcOk = f.lrc == f.expectedLrc && std::none_of(digits.end() - 2, digits.end(), [](char c) {
                  return c >= 'a' && c <= 'f';
              });
    f.station = static_cast<std::uint8_t>(message.at(0));
    f.function = static_cast<std::uint8_t>(message.at(1));
    const QByteArray body = message.mid(2);
    DecodeBody(f, body, againstRequest);
    DecodeValues(f);
    if (againstRequest && f.kind == FrameKind::Answer && IsRead(f.function)
        && f.function == req.function && req.hasAddress) {
        if (const auto at = Locate(req.function, req.address))
            f.values = ReadValues(*at, req.quantity, f.data);
        f.element = req.element;
        f.quantity = req.quantity;
    }
    if (againstRequest && f.problem.isEmpty()) {
        if (f.station != req.station)
            f.problem
                = QStringLiteral("answers station %1, not %2").arg(f.station).arg(req.station);
        else if ((f.function & 0x7F) != req.function)
            f.problem = QStringLiteral("answers function %1, not %2")
                            .arg(f.function & 0x7F)
                            .arg(req.function);
    }
    return f;
}

QString DecodedFrame::Describe() const
{
    if (bytes.size() < 3)
        return QStringLiteral("not a frame: %1").arg(problem);
    QString s = QStringLiteral("st %1 fn %2").arg(station).arg(HexDigits(function & 0xFF, 2));
    const QString what = element.isEmpty() && hasAddress
        ? QStringLiteral("address 0x%1").arg(address, 4, 16, QLatin1Char('0'))
        : element;
    switch (kind) {
    case FrameKind::Exception:
        s += QStringLiteral(" exception %1 (%2)")
                 .arg(HexDigits(exceptionCode & 0xFF, 2), ExceptionName(exceptionCode));
        break;
    case FrameKind::Request:
        if (IsRead(function))
            s += QStringLiteral(" read %1 x%2").arg(what).arg(quantity);
        else
            s += QStringLiteral(" write %1 x%2").arg(what).arg(quantity);
        break;
    case FrameKind::Answer:
        if (IsRead(function))
            s += QStringLiteral(" answer %1 bytes").arg(data.size());
        else
            s += QStringLiteral(" done %1 x%2").arg(what).arg(quantity);
        break;
    case FrameKind::Unknown:
        break;
    }
    if (!values.isEmpty())
        s += QStringLiteral(": ") + values.join(QLatin1Char(' '));
    else if (kind == FrameKind::Answer && IsRead(function) && !data.isEmpty())
        s += QStringLiteral(": ") + QString::fromLatin1(data.toHex(' ').toUpper());
    if (lrcPresent) {
        s += lrcOk ? QStringLiteral(", LRC ok")
                   : QStringLiteral(", LRC %1 bad, expected %2")
                         .arg(HexDigits(lrc & 0xFF, 2), HexDigits(expectedLrc & 0xFF, 2));
    }
    if (!problem.isEmpty())
        s += QStringLiteral(" (%1)").arg(problem);
    return s;
}

QString EscapeFrameText(const QByteArray &chars)
{
    return QString::fromLatin1(EscapeLineText(chars));
}

QByteArray UnescapeFrameText(const QString &text)
{
    // A text with a broken escape is decoded as it stands: the decoder names what is wrong.
    const QByteArray latin = text.toLatin1();
    return UnescapeLineText(latin).value_or(latin);
}

QString ExceptionName(int code)
{
    switch (code) {
    case 1:
        return QStringLiteral("illegal function");
    case 2:
        return QStringLiteral("illegal data address");
    case 3:
        return QStringLiteral("illegal data value");
    case 4:
        return QStringLiteral("slave device failure");
    case 5:
        return QStringLiteral("acknowledge");
    case 6:
        return QStringLiteral("slave device busy");
    default:
        return QStringLiteral("unknown exception");
    }
}
