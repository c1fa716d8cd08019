#ifndef DVP_DELTADVP_ADDRESS_EXPORTS_H
#define DVP_DELTADVP_ADDRESS_EXPORTS_H

// The project editor's address services, exported under their plain names. None of them reads
// the driver's state or takes a lock: the editor may call them at any time, from any thread.

#include "deltadvp/export.h"

#include <QString>
#include <QStringList>
#include <QVector>

// The host binds these by name and passes Qt objects by reference; the C linkage is only for
// the unmangled names.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif

extern "C" {

// The element number of addrText: octal for "X" and "Y", decimal otherwise; -1 when the text
// is not a number in that base.
DVP_EXPORT int AddrStringToInt(const QString &regType, const QString &addrText);

// Empty when the address is valid, else the message in language 0 (Chinese) or 1 (English);
// addr receives the parsed element number once the text is non-empty and has no space.
DVP_EXPORT QString CheckAddrCorrect(const QString &regType, const QString &addrText, int &addr,
                                    int count, int language, int addrType);

// The element numbers and texts of `copies` copies from start, step apart, clamped to the
// range; the question for the user when a copy was clamped, else empty.
DVP_EXPORT QString AddrMutilCopy(const QString &regType, int start, int copies, int step,
                                 QStringList &addrTexts, QVector<int> &addrs, int language);
}

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

#endif // DVP_DELTADVP_ADDRESS_EXPORTS_H
