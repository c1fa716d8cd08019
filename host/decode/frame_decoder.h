#ifndef DVP_HOST_DECODE_FRAME_DECODER_H
#define DVP_HOST_DECODE_FRAME_DECODER_H

// host/decode/ holds the frame decoder, used by dvp frame, the trace, the page and the replay.

// Decoding of one Modbus ASCII frame, a request or an answer, into its fields as DVP elements:
// station, function, the address as the PLC element ("D100", "X17", "32CV200"), quantity, data,
// exception code, and the LRC check. A pure function of its input that accepts any bytes: a
// frame it cannot make sense of comes back with `problem` saying why, never a crash.
//
// Used by `dvp frame`, `dvp poll --trace`, replay and the live page. The text of a frame as
// --trace and `dvp sim --log` print it (CR as \r, LF as \n, other bytes as \xNN) is turned back
// into its characters by UnescapeFrameText.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>

enum class FrameKind {
    Unknown, // not a Modbus ASCII frame, or one this decoder cannot place
    Request,
    Answer,
    Exception // an exception answer (function | 0x80)
};

struct DecodedFrame
{
    FrameKind kind = FrameKind::Unknown;
    QString problem; // empty when the frame is well formed; else why not, in a few words
    bool framed = false; // ":" first and CR LF last
    QByteArray bytes; // the message bytes as read from the hex digits, LRC included
    int station = -1;
    int function = -1;
    bool hasAddress = false;
    std::uint16_t address = 0;
    QString element; // the address as the PLC element, "D100"; empty if it names none
    int quantity = -1; // elements (bits or registers) of a read or a write
    int byteCount = -1; // the byte count field, where the function has one
    QByteArray data; // the data bytes (read answer, write values, coil value)
    int exceptionCode = -1;
    bool lrcPresent = false;
    bool lrcOk = false;
    std::uint8_t lrc = 0; // as received
    std::uint8_t expectedLrc = 0; // as computed from the message bytes
    // An answer decoded against its request: "D100=10", "X17=1", "32CV200=70000".
    QStringList values;

    // One line: "st 1 fn 03 read D100 x1", "st 1 fn 03 answer 2 bytes: D100=10",
    // "st 1 fn 83 exception 02 (illegal data address)", with "LRC F0 bad, expected F1" when so.
    QString Describe() const;
};

// Decodes the characters of one frame. Without a request, a text that fits both a request and
// an answer of its function is taken as a request (functions 05 and 16 answer with the
// request's header). With the request it answers, an answer's read data are decoded as the
// request's elements into `values`.
DecodedFrame DecodeFrame(const QByteArray &chars, const QByteArray &request = QByteArray());

// Frame characters as one printable token, exactly as the simulator's log writes them
// (sim/line_text.h): CR as \r, LF as \n, backslash as \\, space and bytes outside printable
// ASCII as \xHH.
QString EscapeFrameText(const QByteArray &chars);
// The reverse; a frame pasted without CR LF stays without them, and a text with a broken escape
// is taken as it stands.
QByteArray UnescapeFrameText(const QString &text);

// The name of a Modbus exception code ("illegal data address").
QString ExceptionName(int code);

#endif // DVP_HOST_DECODE_FRAME_DECODER_H
