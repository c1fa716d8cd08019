// The RTU framing of the simulated PLC and of dvp scan's probe. The CRCs are those pymodbus
// computes (pymodbus.utilities.computeCRC) for the same bytes.

#include "protocol/encoding.h"
#include "sim/modbus_rtu.h"

#include <gtest/gtest.h>

namespace {

TEST(ModbusRtu, FramesCarryTheCrcLowByteFirst)
{
    struct Case
    {
        const char *message; // hex, without CRC
        const char *wireCrc; // as it goes on the wire
    };
    const Case cases[] = {
        { "01030000000A", "C5CD" },
        { "010310000001", "80CA" },
        { "0103020000", "B844" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        const QByteArray message = QByteArray::fromHex(c.message);
        const QByteArray frame
            = EncodeRtu(static_cast<std::uint8_t>(message.at(0)),
                        static_cast<std::uint8_t>(message.at(1)), message.mid(2));
        EXPECT_EQ(frame.toHex().toUpper(), QByteArray(c.message) + c.wireCrc);
        EXPECT_TRUE(RtuCrcOk(frame));
        QByteArray spoilt = frame;
        spoilt[2] = static_cast<char>(spoilt.at(2) ^ 1);
        EXPECT_FALSE(RtuCrcOk(spoilt));
    }
}

// An RTU request and its ASCII twin carry the same station, function and body both ways.
TEST(ModbusRtu, AsciiTwinsBothWays)
{
    const QByteArray rtu = QByteArray::fromHex("01031000000180CA");
    EXPECT_EQ(RtuToAscii(rtu), QByteArray(":010310000001EB\r\n"));
    EXPECT_EQ(AsciiToRtu(":010310000001EB\r\n").toHex().toUpper(), QByteArray("01031000000180CA"));
    EXPECT_EQ(AsciiToRtu(":0103020000FA\r\n").toHex().toUpper(), QByteArray("0103020000B844"));
    EXPECT_TRUE(AsciiToRtu("hello").isEmpty());
}

// Requests cut out of a stream by their lengths; noise before a frame and a frame with a bad
// CRC are skipped.
TEST(ModbusRtu, RequestFramerFindsItsPlace)
{
    const QByteArray read = QByteArray::fromHex("01031000000180CA");
    const QByteArray write = EncodeRtu(1, 0x10, QByteArray::fromHex("10640001020005"));
    QByteArray bad = read;
    bad[7] = static_cast<char>(bad.at(7) ^ 0xFF);
    RtuRequestFramer framer;
    framer.Push(QByteArray(":0103") + bad + read.left(3));
    EXPECT_TRUE(framer.TakeNext().isEmpty()); // the read is not complete yet
    framer.Push(read.mid(3) + write);
    EXPECT_EQ(framer.TakeNext(), read);
    EXPECT_EQ(framer.TakeNext(), write);
    EXPECT_TRUE(framer.TakeNext().isEmpty());
    EXPECT_EQ(RtuAnswerLength(QByteArray::fromHex("010302")), 7);
    EXPECT_EQ(RtuAnswerLength(QByteArray::fromHex("0183")), 5);
    EXPECT_EQ(RtuRequestLength(QByteArray::fromHex("0110106400010200")), 11);
}

} // namespace
