#include "sim/line_text.h"

#include "protocol/encoding.h"

namespace {

bool IsPlainCharacter(char c)
{
    return c > ' ' && c < 0x7F && c != '\\';
}

// "0".."9" and "A".."F" only, as EscapeLineText writes them.
bool IsUpperHexDigit(char c)
{
    return HexDigit(static_cast<unsigned>(DigitValue(c))) == c;
}

} // namespace

QByteArray EscapeLineText(const QByteArray &bytes)
{
    QByteArray text;
    text.reserve(bytes.size() + 4);
    for (char c : bytes) {
        if (IsPlainCharacter(c)) {
            text.append(c);
        } else if (c == '\r') {
            text.append("\\r");
        } else if (c == '\n') {
            text.append("\\n");
        } else if (c == '\\') {
            text.append("\\\\");
        } else {
            text.append("\\x");
            AppendHexByte(text, static_cast<std::uint8_t>(c));
        }
    }
    return text;
}

std::optional<QByteArray> UnescapeLineText(const QByteArray &text)
{
    QByteArray bytes;
    for (int i = 0; i < text.size(); ++i) {
        const char c = text.at(i);
        if (c != '\\') {
            bytes.append(c);
            continue;
        }
        if (++i >= text.size())
            return std::nullopt;
        switch (text.at(i)) {
        case 'r':
            bytes.append('\r');
            break;
        case 'n':
            bytes.append('\n');
            break;
        case '\\':
            bytes.append('\\');
            break;
        case 'x':
            if (i + 2 >= text.size() || !IsUpperHexDigit(text.at(i + 1))
                || !IsUpperHexDigit(text.at(i + 2)))
                return std::nullopt;
            bytes.append(static_cast<char>(HexByteAt(text, i + 1)));
            i += 2;
            break;
        default:
            return std::nullopt;
        }
    }
    return bytes;
}
