#include "deltadvp/address_exports.h"

#include "address/address_services.h"

#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif

extern "C" {

DVP_EXPORT int AddrStringToInt(const QString &regType, const QString &addrText)
{
    return ParseAddressText(regType, addrText);
}

DVP_EXPORT QString CheckAddrCorrect(const QString &regType, const QString &addrText, int &addr,
                                    int count, int language, int addrType)
{
    return CheckAddress(regType, addrText, addr, count, language, addrType);
}

DVP_EXPORT QString AddrMutilCopy(const QString &regType, int start, int copies, int step,
                                 QStringList &addrTexts, QVector<int> &addrs, int language)
{
    return CopyAddresses(regType, start, copies, step, addrTexts, addrs, language);
}
}

#if defined(__clang__)
#pragma clang diagnostic pop
#endif
