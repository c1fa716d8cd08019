// The host translates the editor's messages with its own .qm files, keyed by the stored texts
// in context "QObject". The test's .qm, built from a .ts at build time, translates three of
// them; the library shares the host's Qt and so its installed translators.

#include "address_texts.h"
#include "tests/system/host_library.h"

#include <QCoreApplication>
#include <QTranslator>
#include <gtest/gtest.h>

namespace {

class HostTranslation : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_NE(QCoreApplication::instance(), nullptr);
        ASSERT_TRUE(translator.load(QString::fromUtf8(DVP_ADDRESS_TEST_QM))) << DVP_ADDRESS_TEST_QM;
    }
    void TearDown() override { QCoreApplication::removeTranslator(&translator); }

    void Install() { ASSERT_TRUE(QCoreApplication::installTranslator(&translator)); }

    static QString Check(const char *regType, const char *text, int language, int addrType)
    {
        int addr = 0;
        return HostLibrary::Get().CheckAddrCorrect(
            QString::fromLatin1(regType), QString::fromLatin1(text), addr, 1, language, addrType);
    }

    static QString CopyPastTop(int language)
    {
        QStringList texts;
        QVector<int> addrs;
        return HostLibrary::Get().AddrMutilCopy(QStringLiteral("D"), 9999, 1, 1, texts, addrs,
                                                language);
    }

    QTranslator translator;
};

TEST_F(HostTranslation, WithoutTranslatorGivesStoredTexts)
{
    EXPECT_EQ(Check("Z", "10", 1, 1), Text(Texts::kRegisterEn));
    EXPECT_EQ(Check("Z", "10", 0, 1), Text(Texts::kRegisterZh));
    EXPECT_EQ(CopyPastTop(0), Text(Texts::kClampedZh));
}

TEST_F(HostTranslation, InstalledTranslatorReplacesEnglishAndChineseTexts)
{
    Install();
    EXPECT_EQ(Check("Z", "10", 1, 1), QStringLiteral("Registerfehler!"));
    // The Chinese sources must reach the translator as the UTF-8 bytes the .ts holds.
    EXPECT_EQ(Check("Z", "10", 0, 1), QStringLiteral("Kein solches Register!"));
    EXPECT_EQ(CopyPastTop(0),
              QStringLiteral("Kopie über die Adressgrenze hinaus, weiter kopieren?"));
}

TEST_F(HostTranslation, UntranslatedTextsStayStored)
{
    Install();
    EXPECT_EQ(Check("X", "400", 1, 0), Text(Texts::kOctalEn));
    EXPECT_EQ(Check("D", "", 0, 1), Text(Texts::kEmptyZh));
    EXPECT_EQ(CopyPastTop(1), Text(Texts::kClampedEn));
    EXPECT_EQ(Check("Z", "10", 2, 1), QString());
}

TEST_F(HostTranslation, RemovedTranslatorGivesStoredTextsAgain)
{
    Install();
    ASSERT_EQ(Check("Z", "10", 1, 1), QStringLiteral("Registerfehler!"));
    QCoreApplication::removeTranslator(&translator);
    EXPECT_EQ(Check("Z", "10", 1, 1), Text(Texts::kRegisterEn));
}

} // namespace
