#ifndef DVP_SIM_LINE_TEXT_H
#define DVP_SIM_LINE_TEXT_H

// Characters of the line written as one printable token, and read back: the simulator's log
// writes every frame this way and `dvp frame` reads it. Printable ASCII other than space and
// backslash stands for itself; CR is "\r", LF "\n", backslash "\\", and every other byte
// (space, controls, 0x7F and above) "\xHH" with two uppercase hex digits. So
// ":01031064000187" CR LF is written ":01031064000187\r\n".

#include <QByteArray>
#include <optional>

QByteArray EscapeLineText(const QByteArray &bytes);

// The bytes a token stands for; none when it holds a lone backslash, an unknown escape or a
// "\x" without two hex digits.
std::optional<QByteArray> UnescapeLineText(const QByteArray &text);

#endif // DVP_SIM_LINE_TEXT_H
