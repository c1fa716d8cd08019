#ifndef DVP_HOST_POLL_TRACE_TEXT_H
#define DVP_HOST_POLL_TRACE_TEXT_H

// The lines of one exchange as `dvp poll --trace` prints them: stale input discarded before
// it, the request decoded, an echo if any, the answer decoded with its round trip and
// DataCom's result in words, each stamped with the session's clock in seconds.

#include "host/poll/poll_session.h"

#include <QStringList>

QStringList TraceLines(const Transaction &t);

#endif // DVP_HOST_POLL_TRACE_TEXT_H
