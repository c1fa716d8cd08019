// Every export called before the host has handed over its settings record: the entries that
// read the settings do nothing and say so, the rest work as always, and nothing crashes.

#include "tests/system/host_library.h"
#include "tests/test_values.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(BeforeSetComInfo, EveryEntryHasADefinedResult)
{
    HostLibrary &lib = HostLibrary::Get();
    lib.FlashLocalRegister(INT_MIN, 0, INT_MAX);
    lib.RegistCallBackFuncIntf(nullptr, 0);

    EXPECT_EQ(lib.ComCommunication(), nullptr);
    QByteArray answer(":010302000AF0\r\n");
    EXPECT_EQ(lib.DataCom(&answer), 0);
    EXPECT_EQ(lib.DataCom(nullptr), 0);

    QList<ReadItem> items { PolledItem("D", 0, 4) };
    EXPECT_EQ(lib.ReCreatReadVarList(&items), 0);
    EXPECT_EQ(lib.ReCreatReadVarList(nullptr), 0);

    VarInfo once;
    once.regType = QStringLiteral("D");
    once.count = 4;
    EXPECT_EQ(lib.AddListOnceReadVar(&once), 0);
    EXPECT_EQ(once.count, 4) << "the record is left as it was";

    QByteArray bytes(3, '\x11');
    EXPECT_EQ(lib.GetRegisterData(QStringLiteral("D"), 0, 1, bytes, 4), 0);
    EXPECT_EQ(bytes, QByteArray(3, '\x11'));
    EXPECT_EQ(lib.SetRegisterData(QStringLiteral("D"), 0, 1, QByteArray(8, 1), 4), 0);

    // The plain list entries read no settings: they queue as always.
    VarInfo write;
    write.regType = QStringLiteral("D");
    write.operation = 1;
    write.count = 1;
    write.data = QByteArray(2, 1);
    EXPECT_EQ(lib.AddListWriteVar(&write), 1);
    VarInfo read;
    read.regType = QStringLiteral("D");
    read.count = 1;
    EXPECT_EQ(lib.AddListReadVar(&read), 1);
    EXPECT_EQ(lib.AddListWriteVar(nullptr), 1);
    EXPECT_EQ(lib.AddListReadVar(nullptr), 1);
    // Still nothing to send until the settings come.
    EXPECT_EQ(lib.ComCommunication(), nullptr);

    // The address services need no settings at all.
    EXPECT_EQ(lib.AddrStringToInt(QStringLiteral("X"), QStringLiteral("17")), 15);
    int addr = -1;
    EXPECT_TRUE(
        lib.CheckAddrCorrect(QStringLiteral("D"), QStringLiteral("100"), addr, 1, 1, 1).isEmpty());
    EXPECT_EQ(addr, 100);
    QStringList texts;
    QVector<int> addrs;
    lib.AddrMutilCopy(QStringLiteral("D"), 100, 2, 2, texts, addrs, 1);
    EXPECT_EQ(addrs, QVector<int>({ 102, 104 }));

    // Once the settings arrive, what was queued goes out.
    static ComInfo info; // kept by the driver for the rest of the process
    info.blockSize = 16;
    info.stationNo = 1;
    lib.SetComInfo(&info);
    ComFrame *frame = lib.ComCommunication();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->var.operation, 1);
}

} // namespace
