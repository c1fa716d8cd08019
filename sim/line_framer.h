#ifndef DVP_SIM_LINE_FRAMER_H
#define DVP_SIM_LINE_FRAMER_H

// Cuts the characters arriving on a line into request frames, as a Modbus ASCII slave does:
// a frame runs from ":" to LF; characters before a ":" are noise and dropped; a ":" before the
// LF drops the unfinished frame and starts a new one; an unfinished frame longer than
// kMaxFrameLength is dropped. With ping lines on, a line from "!" to LF is a frame as well.

#include <QByteArray>
#include <QList>

class LineFramer
{
public:
    static constexpr int kMaxFrameLength = 1024;

    explicit LineFramer(bool pingLines = false)
        : m_pingLines(pingLines)
    {
    }

    // The frames these characters complete, in order, each with its LF.
    QList<QByteArray> Push(const QByteArray &bytes);

private:
    bool StartsFrame(char c) const { return c == ':' || (m_pingLines && c == '!'); }

    bool m_pingLines;
    QByteArray m_pending; // the unfinished frame, from its first character
};

#endif // DVP_SIM_LINE_FRAMER_H
