#ifndef DVP_TESTS_ADDRESS_TEXTS_H
#define DVP_TESTS_ADDRESS_TEXTS_H

// The editor's messages as the user must see them, written as UTF-16 literals so that the
// expected text does not go through the library's own decoding of its UTF-8 source.

#include <QString>

namespace Texts {
constexpr const char16_t *kNone = u"";
constexpr const char16_t *kKindZh = u"寄存器和地址类型不匹配!";
constexpr const char16_t *kKindEn = u"The register and address type isn't match!";
constexpr const char16_t *kEmptyZh = u"寄存器地址不能为空!";
constexpr const char16_t *kEmptyEn = u"The register address can not be null!";
constexpr const char16_t *kSpaceZh = u"寄存器地址不能包含空格!";
constexpr const char16_t *kSpaceEn = u"The register address can not contain spaces!";
constexpr const char16_t *kOctalZh = u"地址格式:ooo, 范围:0~377";
constexpr const char16_t *kOctalEn = u"Address Format:ooo, range:0~377";
constexpr const char16_t *kDecimalZh = u"地址格式: ddddd, 范围: 0~9999";
constexpr const char16_t *kDecimalEn = u"Address Format:ddddd, range: 0~9999";
constexpr const char16_t *kRegisterZh = u"无此寄存器!";
constexpr const char16_t *kRegisterEn = u"Register error!";
constexpr const char16_t *kClampedZh = u"复制已超出地址最大限制, 是否继续复制?";
constexpr const char16_t *kClampedEn
    = u"Copy has exceeded the maximum limit of the address, and to be continue copy?";
} // namespace Texts

inline QString Text(const char16_t *text)
{
    return QString::fromUtf16(text);
}

#endif // DVP_TESTS_ADDRESS_TEXTS_H
