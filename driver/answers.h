#ifndef DVP_DRIVER_ANSWERS_H
#define DVP_DRIVER_ANSWERS_H

// Checking an answer against the request it answers.

#include "deltadvp/records.h"

#include <QByteArray>

// Result codes of DataCom.
enum AnswerResult {
    kRepeatPending = 0, // refused; the same request goes out again
    kAccepted = 1,
    kBadAnswerBase = 11, // + n: bad LRC, wrong station, function, byte count or echo; bad operation
    kNoAnswerBase = 41, // + n: nothing arrived where an answer was due
    kWrongLengthBase = 71, // + n: wrong number of characters
};

// n of the failure codes: the requester's ownerId when it lies in 0..11, else 0.
int FailureOffset(const VarInfo &var);

// kAccepted, or the failure code (base + n) for this answer to `head`. Checks, in this order:
// the length (none at all, or other than expected), the LRC (lowercase LRC digits never match;
// lowercase message digits read fine), then that the answer is the request's own: leading ":",
// the station and function code echoed, the byte count of a read, the address and value or
// quantity of a write (FitOfAnswer, protocol/encoding.h); finally that the request is a read or
// a write at all.
int CheckAnswer(const ComFrame &head, const QByteArray &answer);

#endif // DVP_DRIVER_ANSWERS_H
