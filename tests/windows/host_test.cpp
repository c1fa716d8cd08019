// DeltaDVP.dll as the 32-bit Windows runtime uses it: loaded from the application's folder with
// LoadLibrary, every export resolved by its plain name with GetProcAddress, and the poll loop
// run against the simulated PLC linked into this executable.

#include "deltadvp/DeltaDVP.h"
#include "export_names.h"
#include "sim/modbus_slave.h"
#include "tests/test_values.h"

#include <windows.h>

#include <QByteArray>
#include <QString>
#include <QtEndian>
#include <gtest/gtest.h>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The driver DLL, loaded once for the whole process as the runtime does.
class DriverDll
{
public:
    static DriverDll &Get()
    {
        static DriverDll dll;
        return dll;
    }

    FARPROC Symbol(const char *name) const { return GetProcAddress(m_module, name); }

    decltype(&::SetComInfo) SetComInfo = nullptr;
    decltype(&::RegistCallBackFuncIntf) RegistCallBackFuncIntf = nullptr;
    decltype(&::ComCommunication) ComCommunication = nullptr;
    decltype(&::AddListWriteVar) AddListWriteVar = nullptr;
    decltype(&::DataCom) DataCom = nullptr;
    decltype(&::ReCreatReadVarList) ReCreatReadVarList = nullptr;
    decltype(&::GetRegisterData) GetRegisterData = nullptr;
    decltype(&::AddrStringToInt) AddrStringToInt = nullptr;
    decltype(&::CheckAddrCorrect) CheckAddrCorrect = nullptr;

private:
    DriverDll()
        : m_module(LoadLibraryW(L"DeltaDVP.dll"))
    {
        if (!m_module)
            throw std::runtime_error("LoadLibrary(DeltaDVP.dll) failed: "
                                     + std::to_string(GetLastError()));
        Resolve(SetComInfo, "SetComInfo");
        Resolve(RegistCallBackFuncIntf, "RegistCallBackFuncIntf");
        Resolve(ComCommunication, "ComCommunication");
        Resolve(AddListWriteVar, "AddListWriteVar");
        Resolve(DataCom, "DataCom");
        Resolve(ReCreatReadVarList, "ReCreatReadVarList");
        Resolve(GetRegisterData, "GetRegisterData");
        Resolve(AddrStringToInt, "AddrStringToInt");
        Resolve(CheckAddrCorrect, "CheckAddrCorrect");
    }

    template<typename Fn> void Resolve(Fn &fn, const char *name)
    {
        fn = reinterpret_cast<Fn>(reinterpret_cast<void *>(Symbol(name)));
        if (!fn)
            throw std::runtime_error(std::string("DeltaDVP.dll does not export ") + name);
    }

    HMODULE m_module;
};

std::vector<Notice> &notices = Notices();

TEST(WindowsHost, EveryExportResolvesByItsPlainName)
{
    DriverDll &dll = DriverDll::Get();
    for (const char *name : kHostInterface)
        EXPECT_NE(dll.Symbol(name), nullptr) << name;
    // stdcall or leading-underscore decoration would hide the plain names from the runtime.
    EXPECT_EQ(dll.Symbol("_SetComInfo"), nullptr);
}

TEST(WindowsHost, QStringCrossesTheBoundaryBothWays)
{
    DriverDll &dll = DriverDll::Get();
    EXPECT_EQ(dll.AddrStringToInt(QStringLiteral("X"), QStringLiteral("17")), 15);
    int addr = 0;
    EXPECT_TRUE(
        dll.CheckAddrCorrect(QStringLiteral("D"), QStringLiteral("100"), addr, 1, 1, 1).isEmpty());
    EXPECT_EQ(addr, 100);
    EXPECT_FALSE(
        dll.CheckAddrCorrect(QStringLiteral("D"), QStringLiteral("9999"), addr, 1, 1, 1).isEmpty());
}

class WindowsPollCycle : public testing::Test
{
protected:
    static constexpr int kStation = 1;
    static constexpr int kTag = 77;

    void SetUp() override
    {
        notices.clear();
        info = ComInfo();
        info.blockSize = 16;
        info.stationNo = kStation;
        info.retryLimit = 2;
        info.callbackTag = kTag;
        dll.SetComInfo(&info);
        dll.RegistCallBackFuncIntf(&RecordNotice, 0);
    }

    // The next test finds no polled values and nothing queued.
    void TearDown() override
    {
        slave.SetFault(Fault());
        QList<ReadItem> none;
        dll.ReCreatReadVarList(&none);
        for (int i = 0; i < 100 && Step() != -1; ++i) { }
        EXPECT_EQ(Step(), -1) << "the driver kept requests queued";
    }

    // One turn of the runtime's loop: request out, the PLC's answer (or silence) back in.
    // DataCom's result, -1 when the driver had nothing to send.
    int Step(QByteArray *sent = nullptr)
    {
        ComFrame *frame = dll.ComCommunication();
        if (!frame)
            return -1;
        if (sent)
            *sent = frame->frame;
        QByteArray answer = slave.Answer(frame->frame);
        return dll.DataCom(&answer);
    }

    VarInfo Write(const char *regType, int start, const QByteArray &data, int owner, int item)
    {
        VarInfo var;
        var.ownerId = owner;
        var.itemId = item;
        var.operation = 1;
        var.regType = QString::fromLatin1(regType);
        var.start = start;
        var.count = data.size() / 2;
        var.station = kStation;
        var.data = data;
        return var;
    }

    QByteArray Screen(const char *regType, int start, int count)
    {
        QByteArray bytes;
        EXPECT_EQ(dll.GetRegisterData(QString::fromLatin1(regType), start, kStation, bytes, count),
                  1);
        return bytes;
    }

    static ComInfo info; // the driver keeps its address, as it keeps the runtime's record
    DriverDll &dll = DriverDll::Get();
    DvpMemory memory;
    ModbusAsciiSlave slave { kStation, memory };
};

ComInfo WindowsPollCycle::info;

TEST_F(WindowsPollCycle, CyclicReadLandsInTheMirror)
{
    memory.SetWord(QStringLiteral("D"), 100, 0x1234);
    memory.SetWord(QStringLiteral("D"), 101, 0xBEEF);
    QList<ReadItem> items { PolledItem("D", 100, 2) };
    dll.ReCreatReadVarList(&items);

    QByteArray sent;
    EXPECT_EQ(Step(&sent), 1);
    EXPECT_EQ(sent, ":01031064000286\r\n");
    EXPECT_EQ(Screen("D", 100, 2), Words({ 0x1234, 0xBEEF }));

    memory.SetWord(QStringLiteral("D"), 100, 0x0042);
    EXPECT_EQ(Step(&sent), 1);
    EXPECT_EQ(sent, ":01031064000286\r\n") << "the one block is polled again";
    EXPECT_EQ(Screen("D", 100, 1), Words({ 0x0042 }));
    EXPECT_TRUE(notices.empty()) << "cyclic reads are never reported";
}

TEST_F(WindowsPollCycle, WriteReachesThePlcAndIsReportedServed)
{
    VarInfo var = Write("D", 200, Words({ 0x0102, 0xA0B0 }), 5, 6);
    dll.AddListWriteVar(&var);

    QByteArray sent;
    EXPECT_EQ(Step(&sent), 1);
    EXPECT_EQ(sent, ":011010C80002040102A0B0BE\r\n");
    EXPECT_EQ(memory.Word(QStringLiteral("D"), 200), 0x0102);
    EXPECT_EQ(memory.Word(QStringLiteral("D"), 201), 0xA0B0);
    EXPECT_EQ(notices, (std::vector<Notice> { { kTag, 5, 6, 1 } }));
}

TEST_F(WindowsPollCycle, SilentStationIsGivenUpWithItsCode)
{
    slave.SetFault(Fault::Always(FaultMode::Silent));
    VarInfo var = Write("D", 10, Words({ 7 }), 3, 9);
    dll.AddListWriteVar(&var);

    // retryLimit 2: two repeats, and the third silence gives the write up with 41 + ownerId.
    EXPECT_EQ(Step(), 0);
    EXPECT_EQ(Step(), 0);
    EXPECT_EQ(notices.size(), 0u);
    EXPECT_EQ(Step(), 41 + 3);
    EXPECT_EQ(notices, (std::vector<Notice> { { kTag, 3, 9, 2 } }));
    EXPECT_EQ(Step(), -1) << "a given-up write is not sent again";
}

} // namespace
