#ifndef DVP_HOST_DRIVER_DRIVER_API_H
#define DVP_HOST_DRIVER_DRIVER_API_H

// host/driver/ loads the library and resolves its exports; it includes deltadvp/ only.

// The driver library as the HMI runtime sees it: loaded at run time with QLibrary and used only
// through its exports, each resolved by its plain name. dvp never calls the driver's entries
// linked into it; everything that talks to the PLC goes through one DriverApi.
//
// The driver holds one static driver object per process, so one process polls through one
// DriverApi at a time. The library stays loaded until the process ends (the driver object must
// outlive every pointer it handed out).

#include "deltadvp/DeltaDVP.h"

#include <QLibrary>
#include <QString>
#include <QStringList>
#include <QVector>

class DriverApi
{
public:
    // Each entry has the type the public header declares for the export of its name.
    decltype(&::SetComInfo) SetComInfo = nullptr;
    decltype(&::FlashLocalRegister) FlashLocalRegister = nullptr;
    decltype(&::RegistCallBackFuncIntf) RegistCallBackFuncIntf = nullptr;
    decltype(&::ComCommunication) ComCommunication = nullptr;
    decltype(&::AddListWriteVar) AddListWriteVar = nullptr;
    decltype(&::AddListReadVar) AddListReadVar = nullptr;
    decltype(&::DataCom) DataCom = nullptr;
    decltype(&::ReCreatReadVarList) ReCreatReadVarList = nullptr;
    decltype(&::AddListOnceReadVar) AddListOnceReadVar = nullptr;
    decltype(&::GetRegisterData) GetRegisterData = nullptr;
    decltype(&::SetRegisterData) SetRegisterData = nullptr;
    decltype(&::AddrStringToInt) AddrStringToInt = nullptr;
    decltype(&::CheckAddrCorrect) CheckAddrCorrect = nullptr;
    decltype(&::AddrMutilCopy) AddrMutilCopy = nullptr;

    // Loads the library at `path`, or when `path` is empty the first of DefaultCandidates() that
    // loads, and resolves every export. On failure returns false and ErrorString() says why in
    // one line: the file tried and the loader's reason, or the name of a missing export.
    bool Load(const QString &path = QString());
    bool IsLoaded() const { return m_loaded; }
    QString ErrorString() const { return m_error; }
    // The file actually loaded.
    QString FileName() const { return m_library.fileName(); }

    // Where the library is looked for, in order: beside the executable, then
    // ../lib/<multiarch>/ and ../lib/ relative to it (an installed /usr/bin/dvp finds
    // /usr/lib/x86_64-linux-gnu/libDeltaDVP.so.1), then "DeltaDVP" version 1 through the
    // loader's own search. On Windows DeltaDVP.dll beside dvp.exe, then the loader's search.
    static QStringList DefaultCandidates();

private:
    bool LoadFile(const QString &file, int version);
    template<typename Fn> bool Resolve(Fn &fn, const char *name);

    QLibrary m_library;
    bool m_loaded = false;
    QString m_error;
};

#endif // DVP_HOST_DRIVER_DRIVER_API_H
