#include "address/address_services.h"

#include "protocol/register_types.h"

#include <QObject>
#include <QtGlobal>
#include <cstdint>

namespace {

// The editor's own ranges, named in its messages, not the sizes of the mirror's areas. Copies
// reach the top itself; a checked variable must end at X377, or below 9999 in decimal.
constexpr int kOctalTop = 0377;
constexpr int kDecimalTop = 9999;
constexpr int kOctalEnd = kOctalTop + 1;
constexpr int kDecimalEnd = kDecimalTop;

struct MessagePair
{
    const char *chinese;
    const char *english;
};

// The source texts are the translation keys of the host's .qm files (context "QObject").
// clang-format off
constexpr MessagePair kKindMismatch = {
    QT_TRANSLATE_NOOP("QObject", "寄存器和地址类型不匹配!"),
    QT_TRANSLATE_NOOP("QObject", "The register and address type isn't match!") };
constexpr MessagePair kEmptyText = {
    QT_TRANSLATE_NOOP("QObject", "寄存器地址不能为空!"),
    QT_TRANSLATE_NOOP("QObject", "The register address can not be null!") };
constexpr MessagePair kSpaceInText = {
    QT_TRANSLATE_NOOP("QObject", "寄存器地址不能包含空格!"),
    QT_TRANSLATE_NOOP("QObject", "The register address can not contain spaces!") };
constexpr MessagePair kOctalFormat = {
    QT_TRANSLATE_NOOP("QObject", "地址格式:ooo, 范围:0~377"),
    QT_TRANSLATE_NOOP("QObject", "Address Format:ooo, range:0~377") };
constexpr MessagePair kDecimalFormat = {
    QT_TRANSLATE_NOOP("QObject", "地址格式: ddddd, 范围: 0~9999"),
    QT_TRANSLATE_NOOP("QObject", "Address Format:ddddd, range: 0~9999") };
constexpr MessagePair kUnknownRegister = {
    QT_TRANSLATE_NOOP("QObject", "无此寄存器!"),
    QT_TRANSLATE_NOOP("QObject", "Register error!") };
constexpr MessagePair kCopyClamped = {
    QT_TRANSLATE_NOOP("QObject", "复制已超出地址最大限制, 是否继续复制?"),
    QT_TRANSLATE_NOOP("QObject", "Copy has exceeded the maximum limit of the address, and to be continue copy?") };
// clang-format on

// Qt 5 decodes a char* source text as UTF-8, so the Chinese texts arrive intact.
QString Message(const MessagePair &message, int language)
{
    switch (language) {
    case 0:
        return QObject::tr(message.chinese);
    case 1:
        return QObject::tr(message.english);
    default:
        return QString();
    }
}

// The device's inputs and outputs are numbered in octal on the PLC and in the editor.
bool IsOctalType(const RegisterType *type)
{
    return type && (qstrcmp(type->name, "X") == 0 || qstrcmp(type->name, "Y") == 0);
}

// Names outside the ten take word addresses, so a bit address is a kind mismatch for them.
bool TakesBitAddress(const RegisterType *type)
{
    return type && IsBitType(*type);
}

int TopElement(const RegisterType &type)
{
    return IsOctalType(&type) ? kOctalTop : kDecimalTop;
}

// 64-bit, so that a huge address or count cannot wrap back into the range. A negative count
// covers no element, so it cannot move the end down and let any address through (D2147483647
// with a count of INT_MIN); it is checked as a count of 0.
bool FitsRange(const RegisterType &type, int addr, int count)
{
    const std::int64_t end = std::int64_t(addr) + qMax(count, 0);
    return addr >= 0 && end <= (IsOctalType(&type) ? kOctalEnd : kDecimalEnd);
}

QString AddressText(const RegisterType &type, int element)
{
    return QString::number(element, IsOctalType(&type) ? 8 : 10);
}

} // namespace

int ParseAddressText(const QString &regType, const QString &addrText)
{
    bool ok = false;
    const int value = addrText.toInt(&ok, IsOctalType(FindRegisterType(regType)) ? 8 : 10);
    return ok ? value : -1;
}

QString CheckAddress(const QString &regType, const QString &addrText, int &addr, int count,
                     int language, int addrType)
{
    const RegisterType *type = FindRegisterType(regType);
    if (addrType != (TakesBitAddress(type) ? 0 : 1))
        return Message(kKindMismatch, language);
    if (addrText.isEmpty())
        return Message(kEmptyText, language);
    if (addrText.contains(QLatin1Char(' ')))
        return Message(kSpaceInText, language);

    addr = ParseAddressText(regType, addrText);
    if (!type)
        return Message(kUnknownRegister, language);
    if (!FitsRange(*type, addr, count))
        return Message(IsOctalType(type) ? kOctalFormat : kDecimalFormat, language);
    return QString();
}

QString CopyAddresses(const QString &regType, int start, int copies, int step,
                      QStringList &addrTexts, QVector<int> &addrs, int language)
{
    addrTexts.clear();
    addrs.clear();
    const RegisterType *type = FindRegisterType(regType);
    if (!type)
        return QString();

    const int top = TopElement(*type);
    // An editor may ask for more copies than the range has addresses (the tail repeats the
    // top) and relies on getting as many as it asked for; only a count no editor could mean is
    // cut, so that it cannot take all the editor's memory. A cut counts as passing the top, so
    // the editor asks the user.
    const int made = qMin(copies, kMaxCopies);
    bool clamped = made < copies;
    for (int i = 1; i <= made; ++i) {
        // 64-bit: start + i * step can pass the int range long before the loop ends.
        const std::int64_t wanted = start + std::int64_t(i) * step;
        const int element = int(qBound<std::int64_t>(0, wanted, top));
        clamped = clamped || element != wanted;
        addrs.append(element);
        addrTexts.append(AddressText(*type, element));
    }
    return clamped ? Message(kCopyClamped, language) : QString();
}
