#ifndef DVP_TESTS_HOST_LIBRARY_H
#define DVP_TESTS_HOST_LIBRARY_H

// The built driver library as a host runtime sees it: loaded at run time and driven only
// through its exported functions, resolved by name.

#include "driver/records.h"

#include <QLibrary>
#include <QStringList>
#include <QVector>
#include <stdexcept>

struct HostLibrary
{
    void (*SetComInfo)(ComInfo *) = nullptr;
    void (*FlashLocalRegister)(int, int, int) = nullptr;
    void (*RegistCallBackFuncIntf)(HostCallback, int) = nullptr;
    ComFrame *(*ComCommunication)() = nullptr;
    int (*AddListWriteVar)(VarInfo *) = nullptr;
    int (*AddListReadVar)(VarInfo *) = nullptr;
    int (*DataCom)(QByteArray *) = nullptr;
    int (*ReCreatReadVarList)(QList<ReadItem> *) = nullptr;
    int (*AddListOnceReadVar)(VarInfo *) = nullptr;
    int (*GetRegisterData)(const QString &, int, int, QByteArray &, int) = nullptr;
    int (*SetRegisterData)(const QString &, int, int, const QByteArray &, int) = nullptr;
    int (*AddrStringToInt)(const QString &, const QString &) = nullptr;
    QString (*CheckAddrCorrect)(const QString &, const QString &, int &, int, int, int) = nullptr;
    QString (*AddrMutilCopy)(const QString &, int, int, int, QStringList &, QVector<int> &, int)
        = nullptr;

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
