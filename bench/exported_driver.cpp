#include "exported_driver.h"

#include "sim/dvp_memory.h"

namespace {

void NoNotice(int, int, int, int) { }

DvpMemory &PlcMemory()
{
    static DvpMemory memory = [] {
        DvpMemory m;
        for (int i = 0; i < 10000; ++i)
            m.SetWord(QStringLiteral("D"), i, static_cast<std::uint16_t>(0x1234 + 7 * i));
        for (int i = 0; i < 4096; ++i)
            m.SetBit(QStringLiteral("M"), i, i % 3 == 0);
        for (int c = 200; c < 256; ++c)
            m.SetCounter32(c, 0x00012345u * static_cast<unsigned>(c));
        return m;
    }();
    return memory;
}

} // namespace

ComInfo &HostSettings()
{
    static ComInfo info;
    return info;
}

ModbusAsciiSlave &Plc()
{
    static ModbusAsciiSlave slave(1, PlcMemory());
    return slave;
}

void DrainLists()
{
    // Two empty turns in a row: the first may only end a run of five turns.
    for (int empty = 0; empty < 2;) {
        ComFrame *frame = ComCommunication();
        if (!frame) {
            ++empty;
            continue;
        }
        empty = 0;
        QByteArray answer = Plc().Answer(frame->frame);
        DataCom(&answer);
    }
    Plc().ClearRequests();
}

void ResetDriver(int multiStation, int writeMode)
{
    ComInfo &info = HostSettings();
    info = ComInfo();
    info.blockSize = 16;
    info.stationNo = 1;
    info.retryLimit = 3;
    info.multiStation = multiStation;
    info.writeMode = writeMode;
    SetComInfo(&info);
    RegistCallBackFuncIntf(NoNotice, 0);
    QList<ReadItem> none;
    ReCreatReadVarList(&none);
    DrainLists();
}

std::vector<QByteArray> AnswersOfOneRound(benchmark::State &state)
{
    std::vector<QByteArray> answers;
    // A ring of one variable: the round ends when framesDone wraps to the first request.
    do {
        ComFrame *frame = ComCommunication();
        if (!frame) {
            state.SkipWithError("the driver sent no request");
            return {};
        }
        QByteArray answer = Plc().Answer(frame->frame);
        if (DataCom(&answer) != 1) {
            state.SkipWithError("the driver refused the PLC's answer");
            return {};
        }
        answers.push_back(answer);
    } while (HostSettings().framesDone != HostSettings().frameCount);
    Plc().ClearRequests();
    return answers;
}

QList<ReadItem> PolledItems(const char *regType, int start, int count)
{
    ReadItem item;
    item.regType = QString::fromLatin1(regType);
    item.start = start;
    item.count = count;
    item.station = 1;
    return { item };
}
