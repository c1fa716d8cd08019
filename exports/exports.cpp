// exports/ holds the exported C functions, thin calls into their owners, declared in
// include/deltadvp/; host_interface.txt lists their names. Part of the library (driver/driver.h).

// The exported entries: each hands its call to the one driver object.

#include "deltadvp/DeltaDVP.h"

#include "driver/driver.h"

namespace {
// Constructed when the library is loaded, destroyed when it is unloaded.
Delta_DVP_Series theDriver;
} // namespace

void SetComInfo(ComInfo *info)
{
    theDriver.SetComInfo(info);
}

void FlashLocalRegister(int a, int b, int c)
{
    theDriver.FlashLocalRegister(a, b, c);
}

void RegistCallBackFuncIntf(HostCallback callback, int context)
{
    theDriver.RegistCallBackFuncIntf(callback, context);
}

ComFrame *ComCommunication()
{
    return theDriver.ComCommunication();
}

int AddListWriteVar(VarInfo *var)
{
    return theDriver.AddListWriteVar(var);
}

int AddListReadVar(VarInfo *var)
{
    return theDriver.AddListReadVar(var);
}

int DataCom(QByteArray *answer)
{
    return theDriver.DataCom(answer);
}

int ReCreatReadVarList(QList<ReadItem> *items)
{
    return theDriver.ReCreatReadVarList(items);
}

int AddListOnceReadVar(VarInfo *var)
{
    return theDriver.AddListOnceReadVar(var);
}

int GetRegisterData(const QString &regType, int address, int station, QByteArray &bytes, int count)
{
    return theDriver.GetRegisterData(regType, address, station, bytes, count);
}

int SetRegisterData(const QString &regType, int address, int station, const QByteArray &data,
                    int count)
{
    return theDriver.SetRegisterData(regType, address, station, data, count);
}
