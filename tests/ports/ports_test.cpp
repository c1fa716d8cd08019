// dvp ports: the by-id names found beside their devices, the list's order and lines, and the
// command's output.

#include "dvp_process.h"
#include "host/ports/ports.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

namespace {

// A /dev of its own: two devices, by-id links to them (one device with two names), and a link
// to nothing.
class ByIdFixture : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        const QDir root(m_root.path());
        ASSERT_TRUE(root.mkpath(QStringLiteral("by-id")));
        for (const char *device : { "ttyUSB0", "ttyUSB1" }) {
            QFile file(root.filePath(QLatin1String(device)));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        Link(QStringLiteral("../ttyUSB0"),
             QStringLiteral("usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"));
        Link(QStringLiteral("../ttyUSB1"), QStringLiteral("usb-Prolific_PL2303-if00-port0"));
        Link(QStringLiteral("../ttyUSB1"), QStringLiteral("usb-Prolific_PL2303_second-if00-port0"));
        Link(QStringLiteral("../ttyUSB9"), QStringLiteral("usb-gone-if00-port0"));
    }
    void Link(const QString &target, const QString &name)
    {
        ASSERT_TRUE(QFile::link(target, ById() + QLatin1Char('/') + name));
    }
    QString Device(const char *name) const
    {
        return QDir(m_root.path()).canonicalPath() + QLatin1Char('/') + QLatin1String(name);
    }
    QString ById() const { return m_root.path() + QStringLiteral("/by-id"); }

    QTemporaryDir m_root;
};

TEST_F(ByIdFixture, EachDeviceGetsItsFirstLinkAndDeadLinksAreLeftOut)
{
    const QMap<QString, QString> links = LinksByDevice(ById());
    EXPECT_EQ(links.size(), 2);
    EXPECT_EQ(links.value(Device("ttyUSB0")),
              ById() + QStringLiteral("/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"));
    EXPECT_EQ(links.value(Device("ttyUSB1")),
              ById() + QStringLiteral("/usb-Prolific_PL2303-if00-port0"));
}

TEST(LinksByDevice, AMissingFolderGivesNone)
{
    EXPECT_TRUE(LinksByDevice(QStringLiteral("/nonexistent/serial/by-id")).isEmpty());
}

TEST(PortNameLess, NumbersCountAsNumbers)
{
    const struct
    {
        const char *a;
        const char *b;
        bool less;
    } rows[] = {
        { "COM2", "COM10", true },
        { "COM10", "COM2", false },
        { "/dev/ttyS2", "/dev/ttyS10", true },
        { "/dev/ttyS0", "/dev/ttyUSB0", true },
        { "COM5", "COM5", false },
    };
    for (const auto &row : rows)
        EXPECT_EQ(PortNameLess(QLatin1String(row.a), QLatin1String(row.b)), row.less)
            << row.a << " < " << row.b;
}

TEST(PortLine, NamesWhatIsKnownAndNothingElse)
{
    SerialPortEntry usb;
    usb.name = QStringLiteral("/dev/ttyUSB0");
    usb.device = usb.name;
    usb.byId = QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    usb.vendorId = 0x0403;
    usb.productId = 0x6001;
    usb.serialNumber = QStringLiteral("A50285BI");
    usb.description = QStringLiteral("FT232R USB UART");
    usb.manufacturer = QStringLiteral("FTDI");
    EXPECT_EQ(PortLine(usb),
              QStringLiteral("/dev/ttyUSB0  by-id "
                             "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0  usb "
                             "0403:6001  serial A50285BI  FT232R USB UART (FTDI)"));
    const QJsonObject json = PortJson(usb);
    EXPECT_EQ(json.value(QStringLiteral("vendorId")).toString(), QStringLiteral("0403"));
    EXPECT_EQ(json.value(QStringLiteral("byId")).toString(), usb.byId);

    SerialPortEntry com;
    com.name = QStringLiteral("COM5");
    com.device = QStringLiteral("\\Device\\Serial4");
    EXPECT_EQ(PortLine(com), QStringLiteral("COM5  device \\Device\\Serial4"));
    EXPECT_FALSE(PortJson(com).contains(QStringLiteral("vendorId")));
    EXPECT_FALSE(PortJson(com).contains(QStringLiteral("byId")));
}

TEST(DvpPorts, ListsAsTextAndAsJson)
{
    const DvpRun text = RunDvp({ QStringLiteral("ports") });
    ASSERT_TRUE(text.finished);
    EXPECT_EQ(text.exitCode, 0) << qPrintable(text.err);
    EXPECT_FALSE(text.out.isEmpty());

    const DvpRun json = RunDvp({ QStringLiteral("ports"), QStringLiteral("--json") });
    ASSERT_TRUE(json.finished);
    EXPECT_EQ(json.exitCode, 0) << qPrintable(json.err);
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json.out.toUtf8(), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << qPrintable(json.out);
    const QJsonArray ports = doc.object().value(QStringLiteral("ports")).toArray();
    // One text line per port, or the one line that says there is none.
    const QStringList lines = text.out.trimmed().split(QLatin1Char('\n'));
    if (ports.isEmpty()) {
        EXPECT_EQ(text.out, QStringLiteral("no serial ports present\n"));
    } else {
        EXPECT_EQ(lines.size(), ports.size());
        for (int i = 0; i < ports.size(); ++i)
            EXPECT_TRUE(lines.value(i).startsWith(
                ports.at(i).toObject().value(QStringLiteral("name")).toString()));
    }

    const DvpRun extra = RunDvp({ QStringLiteral("ports"), QStringLiteral("COM5") });
    EXPECT_EQ(extra.exitCode, 2);
    EXPECT_EQ(extra.ErrLines(), QStringList { QStringLiteral("dvp ports: unexpected 'COM5'") });
}

} // namespace
