// A minimal Windows runtime on a real serial line: loads DeltaDVP.dll from its own folder with
// LoadLibrary, opens a COM port with CreateFile at the DVP factory settings (9600 7E1), and runs
// the poll loop over it: writes first, then the cyclic read list until one clean scan, then
// compares what the screens would read with what is expected.
//
//   com_port_host.exe PORT [--write TYPE:START=VALUE]... TYPE:START=VALUE...
//
// Exit code 0 when every write was confirmed and every value matches, 1 when not, 2 when the
// DLL or the port cannot be used or the arguments are wrong.

#include "deltadvp/DeltaDVP.h"

#include <windows.h>

#include <QByteArray>
#include <QList>
#include <QString>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Driver
{
    decltype(&::SetComInfo) SetComInfo = nullptr;
    decltype(&::RegistCallBackFuncIntf) RegistCallBackFuncIntf = nullptr;
    decltype(&::ComCommunication) ComCommunication = nullptr;
    decltype(&::DataCom) DataCom = nullptr;
    decltype(&::ReCreatReadVarList) ReCreatReadVarList = nullptr;
    decltype(&::GetRegisterData) GetRegisterData = nullptr;
    decltype(&::SetRegisterData) SetRegisterData = nullptr;
};

template<typename Fn> bool Resolve(HMODULE dll, Fn &fn, const char *name)
{
    fn = reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(dll, name)));
    if (!fn)
        std::fprintf(stderr, "DeltaDVP.dll does not export %s\n", name);
    return fn != nullptr;
}

bool LoadDriver(Driver &d)
{
    HMODULE dll = LoadLibraryW(L"DeltaDVP.dll");
    if (!dll) {
        std::fprintf(stderr, "LoadLibrary(DeltaDVP.dll) failed: %lu\n", GetLastError());
        return false;
    }
    return Resolve(dll, d.SetComInfo, "SetComInfo")
        && Resolve(dll, d.RegistCallBackFuncIntf, "RegistCallBackFuncIntf")
        && Resolve(dll, d.ComCommunication, "ComCommunication")
        && Resolve(dll, d.DataCom, "DataCom")
        && Resolve(dll, d.ReCreatReadVarList, "ReCreatReadVarList")
        && Resolve(dll, d.GetRegisterData, "GetRegisterData")
        && Resolve(dll, d.SetRegisterData, "SetRegisterData");
}

// The line: one request out, its answer in, ending at replyLength characters, at LF or after
// the timeout. Stale input is dropped before each request.
class ComPort
{
public:
    bool Open(const std::string &name)
    {
        const std::string path = "\\\\.\\" + name;
        m_handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        if (m_handle == INVALID_HANDLE_VALUE) {
            std::fprintf(stderr, "CreateFile(%s) failed: %lu\n", name.c_str(), GetLastError());
            return false;
        }
        // Every field set here rather than taken from GetCommState: the line a previous user
        // left may hold settings SetCommState refuses (equal XON and XOFF characters).
        DCB dcb {};
        dcb.DCBlength = sizeof dcb;
        dcb.XonChar = 0x11;
        dcb.XoffChar = 0x13;
        dcb.XonLim = 2048;
        dcb.XoffLim = 512;
        dcb.BaudRate = CBR_9600;
        dcb.ByteSize = 7;
        dcb.Parity = EVENPARITY;
        dcb.StopBits = ONESTOPBIT;
        dcb.fBinary = TRUE;
        dcb.fParity = TRUE;
        dcb.fOutxCtsFlow = FALSE;
        dcb.fOutxDsrFlow = FALSE;
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
        dcb.fOutX = FALSE;
        dcb.fInX = FALSE;
        if (!SetCommState(m_handle, &dcb)) {
            std::fprintf(stderr, "SetCommState(%s, 9600 7E1) failed: %lu\n", name.c_str(),
                         GetLastError());
            return false;
        }
        // Each read returns after the first character or 100 ms without one.
        COMMTIMEOUTS timeouts {};
        timeouts.ReadIntervalTimeout = MAXDWORD;
        timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
        timeouts.ReadTotalTimeoutConstant = 100;
        timeouts.WriteTotalTimeoutConstant = 2000;
        if (!SetCommTimeouts(m_handle, &timeouts)) {
            std::fprintf(stderr, "SetCommTimeouts(%s) failed: %lu\n", name.c_str(), GetLastError());
            return false;
        }
        return true;
    }

    QByteArray Transact(const QByteArray &request, int replyLength)
    {
        PurgeComm(m_handle, PURGE_RXCLEAR);
        DWORD written = 0;
        if (!WriteFile(m_handle, request.constData(), static_cast<DWORD>(request.size()), &written,
                       nullptr)
            || written != static_cast<DWORD>(request.size()))
            std::fprintf(stderr, "WriteFile: %lu of %d characters (%lu)\n", written,
                         static_cast<int>(request.size()), GetLastError());
        QByteArray answer;
        if (replyLength <= 0)
            return answer;
        const ULONGLONG deadline = GetTickCount64() + 3000;
        while (answer.size() < replyLength && GetTickCount64() < deadline) {
            char buffer[256];
            DWORD got = 0;
            const DWORD want
                = static_cast<DWORD>(qMin<int>(replyLength - answer.size(), sizeof buffer));
            if (!ReadFile(m_handle, buffer, want, &got, nullptr))
                break;
            answer.append(buffer, static_cast<int>(got));
            if (answer.endsWith('\n'))
                break;
        }
        return answer;
    }

private:
    HANDLE m_handle = INVALID_HANDLE_VALUE;
};

// TYPE:START=VALUE
struct Element
{
    QString type;
    int start = 0;
    quint32 value = 0;
};

bool ParseElement(const char *text, Element &e)
{
    const QString s = QString::fromLatin1(text);
    const int colon = s.indexOf(QLatin1Char(':'));
    const int equals = s.indexOf(QLatin1Char('='));
    bool okStart = false, okValue = false;
    if (colon > 0 && equals > colon) {
        e.type = s.left(colon);
        e.start = s.mid(colon + 1, equals - colon - 1).toInt(&okStart);
        e.value = s.mid(equals + 1).toUInt(&okValue, 0);
    }
    if (!okStart || !okValue)
        std::fprintf(stderr, "not TYPE:START=VALUE: %s\n", text);
    return okStart && okValue;
}

bool IsBitType(const QString &type)
{
    return type.size() == 1 && QStringLiteral("XYMSTC").contains(type);
}

// The host value bytes of one element (fixed areas, one PLC): a byte per bit, two bytes per
// register, four per 32-bit counter, least significant first.
QByteArray HostBytes(const Element &e)
{
    QByteArray bytes;
    const int size = IsBitType(e.type) ? 1 : e.type == QLatin1String("32CV") ? 4 : 2;
    for (int i = 0; i < size; ++i)
        bytes.append(static_cast<char>((e.value >> (8 * i)) & 0xFF));
    return bytes;
}

int HostCount(const Element &e)
{
    return e.type == QLatin1String("32CV") ? 2 : 1;
}

std::vector<int> statuses;
void RecordCallback(int, int, int, int status)
{
    statuses.push_back(status);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(
            stderr,
            "usage: com_port_host PORT [--write TYPE:START=VALUE]... TYPE:START=VALUE...\n");
        return 2;
    }
    std::vector<Element> writes, reads;
    for (int i = 2; i < argc; ++i) {
        Element e;
        const bool write = std::strcmp(argv[i], "--write") == 0 && i + 1 < argc;
        if (!ParseElement(write ? argv[++i] : argv[i], e))
            return 2;
        (write ? writes : reads).push_back(e);
    }

    Driver driver;
    ComPort port;
    if (!LoadDriver(driver) || !port.Open(argv[1]))
        return 2;
    static ComInfo info; // the driver keeps its address
    info.blockSize = 16;
    info.stationNo = 1;
    info.retryLimit = 2;
    info.writeMode = 2;
    info.callbackTag = 9;
    driver.SetComInfo(&info);
    driver.RegistCallBackFuncIntf(&RecordCallback, 0);

    // One turn of the runtime's loop; false when the driver had nothing to send.
    auto step = [&]() {
        ComFrame *frame = driver.ComCommunication();
        if (!frame)
            return false;
        QByteArray answer = port.Transact(frame->frame, frame->replyLength);
        const int code = driver.DataCom(&answer);
        if (code != 1)
            std::printf("%s -> %s: result %d\n", frame->frame.trimmed().constData(),
                        answer.trimmed().constData(), code);
        return true;
    };

    int failures = 0;
    if (!writes.empty()) {
        for (const Element &e : writes)
            driver.SetRegisterData(e.type, e.start, 1, HostBytes(e), HostCount(e));
        for (int turn = 0; turn < 200 && statuses.empty(); ++turn)
            step();
        // One report for all host writes: 1 when every one was acknowledged.
        const bool confirmed = statuses.size() == 1 && statuses.front() == 1;
        std::printf("writes: %s\n", confirmed ? "confirmed" : "NOT confirmed");
        failures += confirmed ? 0 : 1;
    }

    if (!reads.empty()) {
        QList<ReadItem> items;
        for (const Element &e : reads) {
            ReadItem item;
            item.regType = e.type;
            item.start = e.start;
            item.count = 1;
            item.station = 1;
            items.append(item);
        }
        driver.ReCreatReadVarList(&items);
        info.scanDone = 0;
        for (int turn = 0; turn < 500 && !info.scanDone; ++turn)
            step();
        if (!info.scanDone) {
            std::printf("the cyclic list never went round without a failure\n");
            ++failures;
        }
        for (const Element &e : reads) {
            QByteArray bytes;
            driver.GetRegisterData(e.type, e.start, 1, bytes, HostCount(e));
            const bool match = bytes == HostBytes(e);
            quint32 value = 0;
            for (int i = 0; i < bytes.size() && i < 4; ++i)
                value |= static_cast<quint32>(static_cast<unsigned char>(bytes[i])) << (8 * i);
            std::printf("%s%d = %u%s\n", qPrintable(e.type), e.start, value,
                        match ? "" : qPrintable(QStringLiteral(", expected %1").arg(e.value)));
            failures += match ? 0 : 1;
        }
    }
    return failures ? 1 : 0;
}
