#ifndef DVP_PROTOCOL_REQUEST_BUILDERS_H
#define DVP_PROTOCOL_REQUEST_BUILDERS_H

// Turn one variable into its one or two requests on the frame queue. Run on the communication
// thread with ListMutex held and the queue empty. Each builder appends its ComFrame records (each
// with its own copy of the variable, narrowed to what it covers) and sets ComInfo.frameCount to
// their number and ComInfo.framesDone to 0. A variable of a register type that has no such
// request, or whose quantity (bits of a bit read, registers or counters otherwise) the 16-bit
// field cannot carry (negative or above 0xFFFF), gets nothing appended and leaves ComInfo alone.

#include "deltadvp/records.h"
#include "protocol/register_types.h"

#include <QList>

// Reads: `count` is in groups of 8 bits for bit types (and `start` a multiple of 8), registers
// for "D", "TV", "CV", counters for "32CV". Ranges crossing M1536 or D4096 become two requests.
void DispatchRead(const VarInfo &var, QList<ComFrame> &queue, ComInfo &info);
void BuildBitRead(const VarInfo &var, QList<ComFrame> &queue, ComInfo &info);
void BuildRegisterRead(const VarInfo &var, QList<ComFrame> &queue, ComInfo &info);
void BuildSplitBitRead(const VarInfo &var, QList<ComFrame> &queue, ComInfo &info);
void BuildSplitRegisterRead(const VarInfo &var, QList<ComFrame> &queue, ComInfo &info);

// Writes, in the host byte layout: bits one per request with function 05 (data byte exactly 1
// is ON); registers with function 16, two bytes each, low byte first, missing bytes sent as 0.
// "32CV" counts halves; in single-station mode the host's four bytes of a counter are one
// little-endian value and go out high half first, as the PLC reads it back. Returns whether
// any request was built ("X", unknown names and unencodable register counts get none).
bool DispatchWrite(const VarInfo &var, QList<ComFrame> &queue, ComInfo &info);
void BuildCoilWrite(const VarInfo &var, QList<ComFrame> &queue, ComInfo &info);
void BuildRegisterWrite(const VarInfo &var, QList<ComFrame> &queue, ComInfo &info);
void BuildSplitRegisterWrite(const VarInfo &var, QList<ComFrame> &queue, ComInfo &info);

#endif // DVP_PROTOCOL_REQUEST_BUILDERS_H
