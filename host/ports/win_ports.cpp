// The COM ports of a Windows machine: the registry's HARDWARE\DEVICEMAP\SERIALCOMM key, where
// every serial driver enters its ports (device name -> COM name), and the DOS device names
// (QueryDosDeviceW), which also hold COM names that a driver made without the key.
#ifdef _WIN32

#include "host/ports/ports.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <QRegularExpression>
#include <algorithm>
#include <vector>

namespace {

// The device behind a DOS name ("COM5" -> "\Device\Serial4"), empty when it has none.
QString DosDeviceOf(const QString &name)
{
    std::vector<wchar_t> target(1024);
    const std::wstring wide = name.toStdWString();
    const DWORD length
        = QueryDosDeviceW(wide.c_str(), target.data(), static_cast<DWORD>(target.size()));
    return length > 0 ? QString::fromWCharArray(target.data()) : QString();
}

void AddFromRegistry(QMap<QString, SerialPortEntry> *ports)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key)
        != ERROR_SUCCESS)
        return;
    // Bounded by the key's own count, which RegEnumValueW ends with ERROR_NO_MORE_ITEMS.
    for (DWORD i = 0; i < 4096; ++i) {
        wchar_t device[512];
        DWORD deviceLength = sizeof device / sizeof device[0];
        wchar_t com[256] = {};
        DWORD comBytes = sizeof com - sizeof com[0];
        DWORD type = 0;
        const LONG status = RegEnumValueW(key, i, device, &deviceLength, nullptr, &type,
                                          reinterpret_cast<BYTE *>(com), &comBytes);
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        if (status != ERROR_SUCCESS || type != REG_SZ)
            continue;
        SerialPortEntry port;
        port.name = QString::fromWCharArray(com).trimmed();
        port.device = QString::fromWCharArray(device, static_cast<int>(deviceLength));
        if (!port.name.isEmpty())
            ports->insert(port.name.toUpper(), port);
    }
    RegCloseKey(key);
}

void AddFromDosDevices(QMap<QString, SerialPortEntry> *ports)
{
    // The whole list of DOS device names, NUL-separated; it grows while it does not fit.
    std::vector<wchar_t> names(64 * 1024);
    DWORD length = 0;
    for (int tries = 0; tries < 5; ++tries) {
        length = QueryDosDeviceW(nullptr, names.data(), static_cast<DWORD>(names.size()));
        if (length > 0 || GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            break;
        names.resize(names.size() * 2);
    }
    static const QRegularExpression com(QStringLiteral("^COM[0-9]+$"),
                                        QRegularExpression::CaseInsensitiveOption);
    for (DWORD at = 0; at < length && names[at] != 0;) {
        const QString name = QString::fromWCharArray(names.data() + at);
        at += static_cast<DWORD>(name.size()) + 1;
        if (!com.match(name).hasMatch() || ports->contains(name.toUpper()))
            continue;
        SerialPortEntry port;
        port.name = name.toUpper();
        port.device = DosDeviceOf(name);
        ports->insert(port.name, port);
    }
}

} // namespace

QList<SerialPortEntry> ListSerialPorts()
{
    QMap<QString, SerialPortEntry> byName;
    AddFromRegistry(&byName);
    AddFromDosDevices(&byName);
    QList<SerialPortEntry> ports = byName.values();
    std::sort(ports.begin(), ports.end(), [](const SerialPortEntry &a, const SerialPortEntry &b) {
        return PortNameLess(a.name, b.name);
    });
    return ports;
}

#endif // _WIN32
