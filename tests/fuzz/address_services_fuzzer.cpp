// The editor's address services with any type name, address text, count, step, copy count
// and language. Besides not crashing they must agree with each other: a valid address is the
// number that parsing gives and lies in its range, and the copies come one per copy, clamped.

#include "address/address_services.h"
#include "deltadvp/address_exports.h"
#include "fuzz_input.h"

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void Broken(const char *what, int line)
{
    std::fprintf(stderr, "invariant broken (address_services_fuzzer.cpp:%d): %s\n", line, what);
    std::abort();
}

#define ADDR_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition))                                                                          \
            Broken(#condition, __LINE__);                                                          \
    } while (0)

bool IsOctal(const QString &type)
{
    return type == QLatin1String("X") || type == QLatin1String("Y");
}

bool IsKnown(const QString &type)
{
    static const char *const kNames[] = { "X", "Y", "M", "S", "T", "C", "D", "TV", "CV", "32CV" };
    for (const char *name : kNames) {
        if (type == QLatin1String(name))
            return true;
    }
    return false;
}

bool IsBit(const QString &type)
{
    static const char *const kNames[] = { "X", "Y", "M", "S", "T", "C" };
    for (const char *name : kNames) {
        if (type == QLatin1String(name))
            return true;
    }
    return false;
}

QString AddressText(FuzzInput &in)
{
    switch (in.Below(4)) {
    case 0:
        return QString::number(in.Value(), in.Bit() ? 8 : 10);
    case 1:
        return QString::number(in.Value()) + in.Text();
    default:
        return in.Text();
    }
}

void CheckOne(FuzzInput &in)
{
    const QString type = in.RegisterName();
    const QString text = AddressText(in);
    const int parsed = AddrStringToInt(type, text);

    const int count = in.Value();
    const int language = in.Below(4);
    const int addrType = in.Below(3);
    const int untouched = 0x5EED5EED;
    int addr = untouched;
    const QString message = CheckAddrCorrect(type, text, addr, count, language, addrType);
    if (language > 1)
        ADDR_CHECK(message.isEmpty());
    const bool kindOk = addrType == (IsBit(type) ? 0 : 1);
    if (!kindOk || text.isEmpty() || text.contains(QLatin1Char(' ')))
        ADDR_CHECK(addr == untouched);
    else
        ADDR_CHECK(addr == parsed);
    const bool fits = parsed >= 0
        && qint64(parsed) + qMax(count, 0) <= (IsOctal(type) ? qint64(256) : qint64(9999));
    if (kindOk && !text.isEmpty() && !text.contains(QLatin1Char(' ')) && IsKnown(type)
        && language <= 1)
        ADDR_CHECK(message.isEmpty() == fits);

    const int start = in.Value();
    const int copies = in.Value();
    const int step = in.Value();
    QStringList texts { QStringLiteral("stale") };
    QVector<int> addrs { -42 };
    const QString question = AddrMutilCopy(type, start, copies, step, texts, addrs, language);
    ADDR_CHECK(texts.size() == addrs.size());
    if (!IsKnown(type) || copies <= 0) {
        ADDR_CHECK(texts.isEmpty() && question.isEmpty());
        return;
    }
    const int top = IsOctal(type) ? 255 : 9999;
    // One per copy, but never more than the range has addresses.
    ADDR_CHECK(texts.size() == qMin(copies, kMaxCopies));
    bool clamped = texts.size() < copies;
    for (int i = 0; i < addrs.size(); ++i) {
        const qint64 wanted = start + qint64(i + 1) * step;
        ADDR_CHECK(addrs.at(i) >= 0 && addrs.at(i) <= top);
        ADDR_CHECK(addrs.at(i) == wanted || addrs.at(i) == (wanted > top ? top : 0));
        clamped = clamped || addrs.at(i) != wanted;
        ADDR_CHECK(texts.at(i) == QString::number(addrs.at(i), IsOctal(type) ? 8 : 10));
    }
    if (language > 1 || !clamped)
        ADDR_CHECK(question.isEmpty());
    else
        ADDR_CHECK(!question.isEmpty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzInput in(data, size);
    for (int i = 0; i < 16 && !in.Empty(); ++i)
        CheckOne(in);
    return 0;
}
