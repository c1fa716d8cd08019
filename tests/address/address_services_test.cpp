// The editor's address services as the host calls them: the exports of the built library,
// resolved by name, one table per service.

#include "address_cases.h"
#include "tests/system/host_library.h"

#include <climits>
#include <gtest/gtest.h>

#include <string>

namespace {

template<typename Case> std::string RowName(const testing::TestParamInfo<Case> &info)
{
    return info.param.name;
}

QStringList ToStringList(const std::vector<const char *> &texts)
{
    QStringList list;
    for (const char *text : texts)
        list.append(QString::fromUtf8(text));
    return list;
}

QVector<int> ToVector(const std::vector<int> &values)
{
    return QVector<int>(values.begin(), values.end());
}

class ParseAddress : public testing::TestWithParam<ParseCase>
{
protected:
    HostLibrary &lib = HostLibrary::Get();
};

TEST_P(ParseAddress, GivesElementNumberOrMinusOne)
{
    const ParseCase &c = GetParam();
    EXPECT_EQ(lib.AddrStringToInt(QString::fromUtf8(c.regType), QString::fromUtf8(c.text)),
              c.element);
}

INSTANTIATE_TEST_SUITE_P(Texts, ParseAddress, testing::ValuesIn(kParseCases), RowName<ParseCase>);

class CheckAddress : public testing::TestWithParam<CheckCase>
{
protected:
    HostLibrary &lib = HostLibrary::Get();
};

TEST_P(CheckAddress, GivesFirstFailingMessage)
{
    const CheckCase &c = GetParam();
    int addr = kUntouched;
    const QString message
        = lib.CheckAddrCorrect(QString::fromUtf8(c.regType), QString::fromUtf8(c.text), addr,
                               c.count, c.language, c.addrType);
    EXPECT_EQ(message, Text(c.message));
    EXPECT_EQ(addr, c.addr);
}

INSTANTIATE_TEST_SUITE_P(Addresses, CheckAddress, testing::ValuesIn(kCheckCases),
                         RowName<CheckCase>);

class CopyAddresses : public testing::TestWithParam<CopyCase>
{
protected:
    HostLibrary &lib = HostLibrary::Get();
};

TEST_P(CopyAddresses, ClampsToRangeAndAsks)
{
    const CopyCase &c = GetParam();
    // Left-overs of an earlier call must not survive.
    QStringList texts { QStringLiteral("old") };
    QVector<int> addrs { 42, 43 };
    const QString question = lib.AddrMutilCopy(QString::fromUtf8(c.regType), c.start, c.copies,
                                               c.step, texts, addrs, c.language);
    EXPECT_EQ(texts, ToStringList(c.texts));
    EXPECT_EQ(addrs, ToVector(c.addrs));
    EXPECT_EQ(question, Text(c.message));
}

INSTANTIATE_TEST_SUITE_P(Copies, CopyAddresses, testing::ValuesIn(kCopyCases), RowName<CopyCase>);

// Every copy's text is one the editor parses back to the copy's element number and accepts as
// a one-element variable: the octal notation of "X" and "Y" holds in both directions.
TEST(CopyAddressesRoundTrip, TextsParseBackAndPassTheCheck)
{
    HostLibrary &lib = HostLibrary::Get();
    const struct
    {
        const char *regType;
        int addrType;
    } types[] = { { "X", 0 }, { "Y", 0 }, { "M", 0 },  { "S", 0 },  { "T", 0 },
                  { "C", 0 }, { "D", 1 }, { "TV", 1 }, { "CV", 1 }, { "32CV", 1 } };
    for (const auto &type : types) {
        const QString regType = QString::fromLatin1(type.regType);
        QStringList texts;
        QVector<int> addrs;
        lib.AddrMutilCopy(regType, -1, 300, 1, texts, addrs, 1);
        ASSERT_EQ(texts.size(), 300) << type.regType;
        ASSERT_EQ(addrs.size(), 300) << type.regType;
        for (int i = 0; i < texts.size(); ++i) {
            EXPECT_EQ(lib.AddrStringToInt(regType, texts[i]), addrs[i]) << type.regType << i;
            int addr = -1;
            EXPECT_EQ(lib.CheckAddrCorrect(regType, texts[i], addr, 1, 1, type.addrType), QString())
                << type.regType << ' ' << texts[i].toStdString();
        }
    }
}

// An editor gets as many copies as it asks for, past the top of the range too; only a count no
// editor could mean is cut, and then it is asked, so a huge count cannot take its memory.
TEST(CopyAddressesCount, AsManyAsAskedUpToTheCapThenTheQuestion)
{
    HostLibrary &lib = HostLibrary::Get();
    const struct
    {
        const char *name;
        int copies;
        int made;
        bool asked;
    } rows[] = { { "X0_copies300", 300, 300, true },
                 { "D0_copies20000", 20000, 20000, true },
                 { "D0_copies65537", 65537, 65536, true },
                 { "D0_copiesINTMAX", INT_MAX, 65536, true } };
    for (const auto &row : rows) {
        const QString regType = QString::fromLatin1(row.name[0] == 'X' ? "X" : "D");
        QStringList texts;
        QVector<int> addrs;
        const QString question = lib.AddrMutilCopy(regType, 0, row.copies, 1, texts, addrs, 1);
        EXPECT_EQ(texts.size(), row.made) << row.name;
        EXPECT_EQ(addrs.size(), row.made) << row.name;
        EXPECT_EQ(!question.isEmpty(), row.asked) << row.name;
    }
}

} // namespace
