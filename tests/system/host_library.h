#ifndef DVP_TESTS_HOST_LIBRARY_H
#define DVP_TESTS_HOST_LIBRARY_H

// The built driver library as a host runtime sees it: loaded at run time and driven only
// through its exported functions, resolved by name.

#include "deltadvp/DeltaDVP.h"

#include <QLibrary>
#include <QStringList>
#include <QVector>
#include <stdexcept>

struct HostLibrary
{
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

    // The one library of this process; it stays loaded until the process ends, like the
    // host's, so its driver object lives across tests.
    static HostLibrary &Get()
    {
        static HostLibrary library(QStringLiteral(DVP_LIBRARY_PATH));
        return library;
    }

private:
    explicit HostLibrary(const QString &path)
        : m_library(path)
    {
        if (!m_library.load())
            throw std::runtime_error(m_library.errorString().toStdString());
        Resolve(SetComInfo, "SetComInfo");
        Resolve(FlashLocalRegister, "FlashLocalRegister");
        Resolve(RegistCallBackFuncIntf, "RegistCallBackFuncIntf");
        Resolve(ComCommunication, "ComCommunication");
        Resolve(AddListWriteVar, "AddListWriteVar");
        Resolve(AddListReadVar, "AddListReadVar");
        Resolve(DataCom, "DataCom");
        Resolve(ReCreatReadVarList, "ReCreatReadVarList");
        Resolve(AddListOnceReadVar, "AddListOnceReadVar");
        Resolve(GetRegisterData, "GetRegisterData");
        Resolve(SetRegisterData, "SetRegisterData");
        Resolve(AddrStringToInt, "AddrStringToInt");
        Resolve(CheckAddrCorrect, "CheckAddrCorrect");
        Resolve(AddrMutilCopy, "AddrMutilCopy");
    }

    template<typename Fn> void Resolve(Fn &fn, const char *name)
    {
        fn = reinterpret_cast<Fn>(m_library.resolve(name));
        if (!fn)
            throw std::runtime_error(std::string("export missing: ") + name);
    }

    QLibrary m_library;
};

#endif // DVP_TESTS_HOST_LIBRARY_H
