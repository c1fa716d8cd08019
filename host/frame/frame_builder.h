#ifndef DVP_HOST_FRAME_FRAME_BUILDER_H
#define DVP_HOST_FRAME_FRAME_BUILDER_H

// Requests written in words, built as the Modbus ASCII frames to send: for trying a PLC from a
// terminal program, or checking a frame by hand.
//
//   read ITEM [COUNT]          read D100 4, read X0 8, read 32CV200 2, read 2/D100
//   write ITEM VALUE...        write D100 5, write D100 1 2 3, write M0 1, write 32CV200 70000
//
// Elements as the PLC names them (X and Y octal), a station prefix "2/" or the default station.
// The functions are those the PLC takes for the type: reads 01 (bits), 02 (X) and 03; writes 05
// for one bit and 15 for several, 16 for registers and for 32-bit counters (two registers each,
// high half first). A range crossing M1536 or D4096 becomes two frames, as the two parts lie
// apart in the PLC's address map. Values follow the one number rule of ParseValueNumber.
// Built from the address map and the frame encoder of protocol/encoding.h; a pure function.

#include <QByteArray>
#include <QList>
#include <QString>

// The frames for `text`, at `station` unless the item names one. False with one line in *error
// for a text that is no such request.
bool BuildFrames(const QString &text, int station, QList<QByteArray> *frames, QString *error);

#endif // DVP_HOST_FRAME_FRAME_BUILDER_H
