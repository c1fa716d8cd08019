#include "host/driver/driver_api.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#if !defined(Q_OS_WIN)
namespace {

// Debian's multiarch folder of this build, for an installed /usr/bin/dvp.
QString MultiarchDir()
{
#if defined(__x86_64__)
    return QStringLiteral("x86_64-linux-gnu");
#elif defined(__i386__)
    return QStringLiteral("i386-linux-gnu");
#elif defined(__aarch64__)
    return QStringLiteral("aarch64-linux-gnu");
#elif defined(__arm__)
    return QStringLiteral("arm-linux-gnueabihf");
#else
    return QString();
#endif
}

} // namespace
#endif

QStringList DriverApi::DefaultCandidates()
{
    const QString dir = QCoreApplication::applicationDirPath();
#if defined(Q_OS_WIN)
    return { dir + QStringLiteral("/DeltaDVP.dll"), QStringLiteral("DeltaDVP.dll") };
#else
    QStringList files { dir + QStringLiteral("/libDeltaDVP.so"),
                        dir + QStringLiteral("/libDeltaDVP.so.1") };
    const QString multiarch = MultiarchDir();
    if (!multiarch.isEmpty()) {
        files << QDir::cleanPath(dir + QStringLiteral("/../lib/") + multiarch
                                 + QStringLiteral("/libDeltaDVP.so.1"));
        files << QDir::cleanPath(dir + QStringLiteral("/../lib/") + multiarch
                                 + QStringLiteral("/libDeltaDVP.so"));
    }
    files << QDir::cleanPath(dir + QStringLiteral("/../lib/libDeltaDVP.so.1"));
    files << QDir::cleanPath(dir + QStringLiteral("/../lib/libDeltaDVP.so"));
    // The loader's own search: "DeltaDVP" with major version 1 is libDeltaDVP.so.1.
    files << QStringLiteral("DeltaDVP");
    return files;
#endif
}

bool DriverApi::Load(const QString &path)
{
    if (!path.isEmpty()) {
        if (!QFileInfo::exists(path)) {
            m_error = QStringLiteral("driver %1: no such file").arg(path);
            return false;
        }
        return LoadFile(path, -1);
    }
    const QStringList candidates = DefaultCandidates();
    for (const QString &file : candidates) {
        const bool bare = !file.contains(QLatin1Char('/'));
        if (!bare && !QFileInfo::exists(file))
            continue;
        if (LoadFile(file, bare ? 1 : -1))
            return true;
        if (!bare)
            return false; // the file is there but unusable: say so rather than look further
    }
    m_error = QStringLiteral("driver not found beside %1 nor as libDeltaDVP.so.1 (--driver PATH "
                             "names it)")
                  .arg(QCoreApplication::applicationDirPath());
    return false;
}

bool DriverApi::LoadFile(const QString &file, int version)
{
    if (version >= 0)
        m_library.setFileNameAndVersion(file, version);
    else
        m_library.setFileName(file);
    if (!m_library.load()) {
        m_error = QStringLiteral("driver %1 does not load: %2").arg(file, m_library.errorString());
        return false;
    }
    const bool all = Resolve(SetComInfo, "SetComInfo")
        && Resolve(FlashLocalRegister, "FlashLocalRegister")
        && Resolve(RegistCallBackFuncIntf, "RegistCallBackFuncIntf")
        && Resolve(ComCommunication, "ComCommunication")
        && Resolve(AddListWriteVar, "AddListWriteVar") && Resolve(AddListReadVar, "AddListReadVar")
        && Resolve(DataCom, "DataCom") && Resolve(ReCreatReadVarList, "ReCreatReadVarList")
        && Resolve(AddListOnceReadVar, "AddListOnceReadVar")
        && Resolve(GetRegisterData, "GetRegisterData")
        && Resolve(SetRegisterData, "SetRegisterData")
        && Resolve(AddrStringToInt, "AddrStringToInt")
        && Resolve(CheckAddrCorrect, "CheckAddrCorrect") && Resolve(AddrMutilCopy, "AddrMutilCopy");
    m_loaded = all;
    return all;
}

template<typename Fn> bool DriverApi::Resolve(Fn &fn, const char *name)
{
    fn = reinterpret_cast<Fn>(m_library.resolve(name));
    if (!fn)
        m_error = QStringLiteral("driver %1 lacks the export %2")
                      .arg(m_library.fileName(), QLatin1String(name));
    return fn != nullptr;
}
