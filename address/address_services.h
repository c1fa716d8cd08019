#ifndef DVP_ADDRESS_ADDRESS_SERVICES_H
#define DVP_ADDRESS_ADDRESS_SERVICES_H

// address/ holds the project editor's address services; it includes deltadvp/, protocol/ and
// itself.

// The project editor's address services: parsing a typed address, checking it, and computing
// the addresses of copies of a variable. Pure functions of their arguments: no driver state,
// no lock, callable from any thread at any time.
//
// "X" and "Y" addresses are written in octal, as on the PLC (X0 to X377); every other type in
// decimal. Element numbers are the plain integers the rest of the driver uses (X17 is 15).
// Messages come in Chinese (language 0) or English (language 1), each passed through
// QObject::tr; any other language gives no text at all.

#include <QString>
#include <QStringList>
#include <QVector>

// The element number written in addrText in the notation of regType (octal for "X" and "Y",
// decimal for every other name), or -1 when QString::toInt rejects the text in that base.
int ParseAddressText(const QString &regType, const QString &addrText);

// Empty when the variable of count elements at addrText is a valid address of regType with
// address kind addrType (0 bit, 1 word); otherwise the first failing check's message. addr
// receives the parsed element number once the text is non-empty and free of spaces.
QString CheckAddress(const QString &regType, const QString &addrText, int &addr, int count,
                     int language, int addrType);

// Fills addrs and addrTexts with the element numbers and texts of copies 1 to copies, each
// step further than the last from start. A copy past the top of the range (255 for "X"/"Y",
// 9999 otherwise) becomes the top, a copy below 0 becomes 0; when either happened the result
// is the question to put to the user. A name outside the ten gives no copies. At most
// kMaxCopies copies are made; asking for more is answered with that many and the question.
constexpr int kMaxCopies = 65536;
QString CopyAddresses(const QString &regType, int start, int copies, int step,
                      QStringList &addrTexts, QVector<int> &addrs, int language);

#endif // DVP_ADDRESS_ADDRESS_SERVICES_H
