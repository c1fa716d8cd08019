// The host's pure pieces: the frame decoder (any bytes in, fields as DVP elements out) and the
// items as written on the PLC, checked through the driver's own address services.

#include "host/decode/frame_decoder.h"
#include "host/driver/driver_api.h"
#include "host/frame/frame_builder.h"
#include "host/items/items.h"
#include "protocol/encoding.h"

#include <gtest/gtest.h>

#include <QStringList>

namespace {

QByteArray Body(std::initializer_list<int> bytes)
{
    QByteArray b;
    for (int v : bytes)
        b.append(static_cast<char>(v));
    return b;
}

struct FrameCase
{
    QByteArray frame;
    QByteArray request; // the request it answers, or empty
    FrameKind kind;
    QString element;
    int quantity;
    QStringList values;
    bool lrcOk;
    QString problem; // a part of it; empty for none
};

TEST(FrameDecoder, DecodesRequestsAndAnswersAsDvpElements)
{
    const QByteArray readD100 = EncodeRequest(1, 0x03, Body({ 0x10, 0x64, 0x00, 0x01 }));
    const QByteArray readC200 = EncodeRequest(1, 0x03, Body({ 0x0E, 0xC8, 0x00, 0x02 }));
    const QByteArray readM1532 = EncodeRequest(1, 0x01, Body({ 0x0D, 0xFC, 0x00, 0x08 }));
    const FrameCase cases[] = {
        { ":01031064000187\r\n", {}, FrameKind::Request, "D100", 1, {}, true, {} },
        { ":010302000AF0\r\n", readD100, FrameKind::Answer, "D100", 1, { "D100=10" }, true, {} },
        { ":010302000aF0\r\n", readD100, FrameKind::Answer, "D100", 1, { "D100=10" }, true, {} },
        { ":010302000AF1\r\n", readD100, FrameKind::Answer, "D100", 1, { "D100=10" }, false, {} },
        { ":010302000Af0\r\n", readD100, FrameKind::Answer, "D100", 1, { "D100=10" }, false, {} },
        { ":020302000AEF\r\n",
          readD100,
          FrameKind::Answer,
          "D100",
          1,
          { "D100=10" },
          true,
          "answers station 2, not 1" },
        { EncodeRequest(1, 0x03, Body({ 0x08, 0x00, 0x01, 0x11, 0x70, 0x00, 0x00, 0x00, 0x01 })),
          readC200,
          FrameKind::Answer,
          "32CV200",
          2,
          { "32CV200=70000", "32CV201=1" },
          true,
          {} },
        { EncodeRequest(1, 0x01, Body({ 0x01, 0x0A })),
          readM1532,
          FrameKind::Answer,
          "M1532",
          8,
          { "M1532=0", "M1533=1", "M1534=0", "M1535=1", "M1536=0", "M1537=0", "M1538=0",
            "M1539=0" },
          true,
          {} },
        { EncodeRequest(1, 0x01, Body({ 0xB0, 0x00, 0x00, 0x08 })),
          {},
          FrameKind::Request,
          "M1536",
          8,
          {},
          true,
          {} },
        { EncodeRequest(1, 0x03, Body({ 0x90, 0x00, 0x00, 0x02 })),
          {},
          FrameKind::Request,
          "D4096",
          2,
          {},
          true,
          {} },
        { EncodeRequest(1, 0x02, Body({ 0x04, 0x08, 0x00, 0x08 })),
          {},
          FrameKind::Request,
          "X10",
          8,
          {},
          true,
          {} },
        { EncodeRequest(1, 0x05, Body({ 0x05, 0x0F, 0xFF, 0x00 })),
          {},
          FrameKind::Request,
          "Y17",
          1,
          { "Y17=1" },
          true,
          {} },
        { EncodeRequest(1, 0x10, Body({ 0x0E, 0xC8, 0x00, 0x02, 0x04, 0x00, 0x01, 0x11, 0x70 })),
          {},
          FrameKind::Request,
          "32CV200",
          2,
          { "32CV200=70000" },
          true,
          {} },
        { EncodeRequest(1, 0x10, Body({ 0x10, 0x64, 0x00, 0x01 })),
          {},
          FrameKind::Answer,
          "D100",
          1,
          {},
          true,
          {} },
        { EncodeRequest(1, 0x06, Body({ 0x10, 0x64, 0xFF, 0xF4 })),
          {},
          FrameKind::Request,
          "D100",
          1,
          { "D100=65524" },
          true,
          {} },
        { ":0183027A\r\n", readD100, FrameKind::Exception, {}, -1, {}, true, {} },
        { ":0103020", {}, FrameKind::Unknown, {}, -1, {}, false, "an odd number of hex digits" },
        { ":01G3\r\n",
          {},
          FrameKind::Unknown,
          {},
          -1,
          {},
          false,
          "a character other than a hex digit" },
        { ":01\r\n", {}, FrameKind::Unknown, {}, -1, {}, false, "too short" },
        { "", {}, FrameKind::Unknown, {}, -1, {}, false, "nothing" },
        { ":01031064000187", {}, FrameKind::Request, "D100", 1, {}, true, "no CR LF last" },
        { ":01070187\r\n", {}, FrameKind::Unknown, {}, -1, {}, false, "function 7" },
    };
    for (const FrameCase &c : cases) {
        SCOPED_TRACE(EscapeFrameText(c.frame).toStdString());
        const DecodedFrame f = DecodeFrame(c.frame, c.request);
        EXPECT_EQ(f.kind, c.kind) << f.Describe().toStdString();
        EXPECT_EQ(f.element, c.element);
        EXPECT_EQ(f.quantity, c.quantity);
        EXPECT_EQ(f.values, c.values) << f.values.join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(f.lrcOk, c.lrcOk);
        if (c.problem.isEmpty()) {
            EXPECT_TRUE(f.problem.isEmpty()) << f.problem.toStdString();
        } else {
            EXPECT_TRUE(f.problem.contains(c.problem)) << f.problem.toStdString();
        }
    }
    EXPECT_EQ(DecodeFrame(":0183027A\r\n").exceptionCode, 2);
    EXPECT_EQ(DecodeFrame(":010302000AF1\r\n").expectedLrc, 0xF0);
}

// Requests in words built as the frames to send, each row named by its input; the LRCs were
// worked out by hand from the message bytes.
TEST(FrameBuilder, RequestsInWordsBecomeTheirFrames)
{
    struct Case
    {
        const char *text;
        QStringList frames; // escaped as --trace prints them; empty: refused
    };
    const Case cases[] = {
        { "read D100 4", { ":01031064000484\\r\\n" } },
        { "read D100", { ":01031064000187\\r\\n" } },
        { "read X17 1", { ":0102040F0001E9\\r\\n" } },
        { "read 2/D100", { ":02031064000186\\r\\n" } },
        { "write D100 5", { ":01101064000102000573\\r\\n" } },
        { "write D100 1 2 3", { ":011010640003060001000200036C\\r\\n" } },
        { "write M0 1", { ":01050800FF00F3\\r\\n" } },
        { "write M0 1 0 1 1 0 0 0 0 1", { ":010F08000009020D01CF\\r\\n" } },
        { "write 32CV200 70000", { ":01100EC80002040001117091\\r\\n" } },
        { "write D100 -1", { ":01101064000102FFFF7A\\r\\n" } },
        // across D4096 and M1536: the two parts lie apart in the address map
        { "read D4094 4", { ":01031FFE0002DD\\r\\n", ":0103900000026A\\r\\n" } },
        { "write M1535 1 1", { ":01050DFFFF00EF\\r\\n", ":0105B000FF004B\\r\\n" } },
        { "write X0 1", {} },
        { "write D100 0x-1", {} },
        { "write D100 +5", {} },
        { "write M0 2", {} },
        { "read D100 0", {} },
        { "read D100 126", {} },
        { "read M0 2001", {} },
        { "read D10000", {} },
        { "read D100:4", {} },
        { "read 0/D100", {} },
        { "read D100 x", {} },
        { "frob D100", {} },
        { "write D100", {} },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        QList<QByteArray> frames;
        QString error;
        const bool built = BuildFrames(QString::fromUtf8(c.text), 1, &frames, &error);
        ASSERT_EQ(built, !c.frames.isEmpty()) << error.toStdString();
        QStringList escaped;
        for (const QByteArray &f : frames)
            escaped << EscapeFrameText(f);
        EXPECT_EQ(escaped, c.frames);
        if (!built) {
            EXPECT_FALSE(error.isEmpty());
        }
    }
}

TEST(FrameDecoder, AnyBytesDecodeWithoutFaultAndEscapesRoundTrip)
{
    QByteArray all;
    for (int i = 0; i < 256; ++i)
        all.append(static_cast<char>(i));
    EXPECT_EQ(UnescapeFrameText(EscapeFrameText(all)), all);
    EXPECT_FALSE(EscapeFrameText(all).contains(QLatin1Char(' ')));
    // Every prefix and every one-byte change of a valid answer decodes to something.
    const QByteArray answer = ":010302000AF0\r\n";
    for (int n = 0; n <= answer.size(); ++n)
        DecodeFrame(answer.left(n), ":01031064000187\r\n").Describe();
    for (int i = 0; i < answer.size(); ++i) {
        for (int v = 0; v < 256; v += 17) {
            QByteArray changed = answer;
            changed[i] = static_cast<char>(v);
            DecodeFrame(changed, ":01031064000187\r\n").Describe();
            DecodeFrame(changed).Describe();
        }
    }
}

class Items : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(Api().Load(QStringLiteral(DVP_LIBRARY_PATH)))
            << Api().ErrorString().toStdString();
    }
    static DriverApi &Api()
    {
        static DriverApi api;
        return api;
    }
    static bool Parse(const QString &text, Item *item, QString *error, bool multi = false)
    {
        ItemOptions options;
        options.multiStation = multi;
        options.defaultStation = 1;
        return ParseItem(Api(), text, options, item, error);
    }
};

TEST_F(Items, ParsedAsWrittenOnThePlc)
{
    struct Case
    {
        QString text;
        bool multi;
        const char *type;
        int station, start, count;
        QStringList names;
    };
    const Case cases[] = {
        { "D100:3", false, "D", 1, 100, 3, { "D100", "D101", "D102" } },
        { "X17:3", false, "X", 1, 15, 3, { "X17", "X20", "X21" } },
        { "Y377", false, "Y", 1, 255, 1, { "Y377" } },
        { "M1535:2", false, "M", 1, 1535, 2, { "M1535", "M1536" } },
        { "TV0", false, "TV", 1, 0, 1, { "TV0" } },
        { "CV5", false, "CV", 1, 5, 1, { "CV5" } },
        { "C5", false, "C", 1, 5, 1, { "C5" } },
        { "32CV200:2", false, "32CV", 1, 200, 2, { "32CV200", "32CV201" } },
        { "2/D100", true, "D", 2, 100, 1, { "2/D100" } },
        { "0/Y0", true, "Y", 0, 0, 1, { "0/Y0" } },
        { "D7", true, "D", 1, 7, 1, { "D7" } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        Item item;
        QString error;
        ASSERT_TRUE(Parse(c.text, &item, &error, c.multi)) << error.toStdString();
        EXPECT_STREQ(item.type->name, c.type);
        EXPECT_EQ(item.station, c.station);
        EXPECT_EQ(item.start, c.start);
        EXPECT_EQ(item.count, c.count);
        QStringList names;
        for (int i = 0; i < item.count; ++i)
            names << item.ElementName(i);
        EXPECT_EQ(names, c.names);
    }
}

TEST_F(Items, RefusedWithTheirReason)
{
    const std::pair<QString, QString> cases[] = {
        { "x17", "unknown register type" },
        { "DX5", "unknown register type" },
        { "D", "unknown register type" },
        { "X8", "Address Format:ooo, range:0~377" },
        { "X377:2", "Address Format:ooo, range:0~377" },
        { "D9999", "Address Format:ddddd, range: 0~9999" },
        { "M4095:2", "outside the PLC's M (M0..M4095)" },
        { "CV200", "outside the PLC's CV (CV0..CV199)" },
        { "32CV199", "outside the PLC's 32CV (32CV200..32CV255)" },
        { "D1:0", "the count after ':' must be a number of 1 or more" },
        { "D1:-2", "the count after ':' must be a number of 1 or more" },
        { "2/D1", "a station prefix needs --multi-station" },
        { "", "empty item" },
    };
    for (const auto &[text, reason] : cases) {
        SCOPED_TRACE(text.toStdString());
        Item item;
        QString error;
        EXPECT_FALSE(Parse(text, &item, &error));
        EXPECT_TRUE(error.contains(reason)) << error.toStdString();
    }
    Item item;
    QString error;
    EXPECT_FALSE(Parse(QStringLiteral("256/D1"), &item, &error, true));
    EXPECT_TRUE(error.contains(QLatin1String("station must be 0..255"))) << error.toStdString();
}

TEST_F(Items, ValuesParsedAndRangeChecked)
{
    struct Case
    {
        QString item, value;
        bool ok;
        std::uint32_t parsed;
    };
    const Case cases[] = {
        { "D1", "-32768", true, 32768 },
        { "D1", "-32769", false, 0 },
        { "D1", "65535", true, 65535 },
        { "D1", "0xFFFF", true, 65535 },
        { "D1", "0x10000", false, 0 },
        { "D1", "1.5", false, 0 },
        { "D1", "+5", false, 0 },
        { "D1", "0x-1", false, 0 },
        { "D1", "0x+5", false, 0 },
        { "D1", "", false, 0 },
        { "M1", "1", true, 1 },
        { "M1", "2", false, 0 },
        { "M1", "-1", false, 0 },
        { "32CV200", "4294967295", true, 4294967295u },
        { "32CV200", "-1", true, 4294967295u },
        { "32CV200", "4294967296", false, 0 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE((c.item + QLatin1Char('=') + c.value).toStdString());
        Item item;
        QString error;
        ASSERT_TRUE(Parse(c.item, &item, &error));
        std::uint32_t v = 0;
        EXPECT_EQ(ParseValue(item, c.value, &v, &error), c.ok) << error.toStdString();
        if (c.ok) {
            EXPECT_EQ(v, c.parsed);
        }
    }
}

// The 32-bit counters travel in the two mirror forms: one little-endian value per counter in
// the fixed areas, high half first in the station cache.
TEST_F(Items, HostBytesInBothMirrorForms)
{
    Item item;
    QString error;
    ASSERT_TRUE(Parse(QStringLiteral("32CV200"), &item, &error));
    const QVector<std::uint32_t> values { 70000 };
    EXPECT_EQ(HostBytes(item, values, false).toHex(), QByteArray("70110100"));
    EXPECT_EQ(HostBytes(item, values, true).toHex(), QByteArray("01007011"));
    EXPECT_EQ(ElementValues(item, HostBytes(item, values, false), false), values);
    EXPECT_EQ(ElementValues(item, HostBytes(item, values, true), true), values);
    ASSERT_TRUE(Parse(QStringLiteral("D1:2"), &item, &error));
    EXPECT_EQ(HostBytes(item, { 0x1234, 0xFFF4 }, false).toHex(), QByteArray("3412f4ff"));
    ASSERT_TRUE(Parse(QStringLiteral("M1:3"), &item, &error));
    EXPECT_EQ(ElementValues(item, QByteArray("\x01\x02\x01", 3), false),
              (QVector<std::uint32_t> { 1, 0, 1 }));
}

TEST(DriverApiLoad, NamesWhatIsWrong)
{
    DriverApi missing;
    EXPECT_FALSE(missing.Load(QStringLiteral("/nonexistent/libDeltaDVP.so")));
    EXPECT_EQ(missing.ErrorString(),
              QStringLiteral("driver /nonexistent/libDeltaDVP.so: no such file"));
    DriverApi lacking;
    EXPECT_FALSE(lacking.Load(QStringLiteral(DVP_NO_EXPORTS_LIBRARY)));
    EXPECT_TRUE(lacking.ErrorString().endsWith(QLatin1String("lacks the export SetComInfo")))
        << lacking.ErrorString().toStdString();
}

} // namespace
