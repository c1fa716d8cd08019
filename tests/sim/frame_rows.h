#ifndef DVP_TESTS_SIM_FRAME_ROWS_H
#define DVP_TESTS_SIM_FRAME_ROWS_H

// Helpers for tables of wire frames: rows are written without CR LF, names are the frames.

#include <QByteArray>
#include <cctype>
#include <string>

// A frame as it goes on the line: the text given and CR LF; nothing for an empty text.
inline QByteArray Wire(const char *frame)
{
    const QByteArray text(frame);
    return text.isEmpty() ? text : text + "\r\n";
}

// A test name for a row: its frame with ":" dropped and every other non-alphanumeric byte
// written as "_", so a failing row shows the bytes it sent.
inline std::string FrameName(const std::string &frame)
{
    std::string name;
    for (char c : frame) {
        if (c == ':')
            continue;
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name.empty() ? std::string("empty") : name;
}

inline std::string Text(const QByteArray &bytes)
{
    return bytes.toStdString();
}

#endif // DVP_TESTS_SIM_FRAME_ROWS_H
