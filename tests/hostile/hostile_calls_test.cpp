// Hostile calls: every export of the loaded library called with the worst values its types
// allow. Each row must give a defined result, leave the driver able to go on (the poll loop
// drains whatever was queued, each host request reported at most once), keep every list and
// output bounded, and write nothing outside the host's own records and arrays, which are laid
// between guard bytes. Every row runs in both mirror forms.

#include "sim/modbus_slave.h"
#include "tests/system/host_library.h"
#include "tests/test_values.h"

#include <gtest/gtest.h>

#include <QMap>
#include <QPair>
#include <cctype>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <string>

namespace {

constexpr char kGuard = '\xA5';

// The host's settings record as the driver sees it, with the host's own bytes around and
// inside it, which the driver must never touch.
struct GuardedSettings
{
    char before[32];
    ComInfo info;
    char after[64];
};

bool Guarded(const char *bytes, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] != kGuard)
            return false;
    }
    return true;
}

long ResidentKb()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            return value;
        }
    }
    return 0;
}

QMap<QPair<int, int>, int> &CallbackCounts()
{
    static QMap<QPair<int, int>, int> counts;
    return counts;
}

void CountCallback(int, int owner, int item, int status)
{
    EXPECT_TRUE(status == 1 || status == 2) << status;
    ++CallbackCounts()[qMakePair(owner, item)];
}

bool IsResultCode(int r)
{
    return r == 0 || r == 1 || (r >= 11 && r <= 22) || (r >= 41 && r <= 52) || (r >= 71 && r <= 82);
}

// A descriptor with the host's identifiers, which come back in the callback.
VarInfo Descriptor(const char *type, int start, int count, int operation, int owner = 3,
                   int item = 77)
{
    VarInfo v;
    v.ownerId = owner;
    v.itemId = item;
    v.operation = operation;
    v.regType = QString::fromUtf8(type);
    v.start = start;
    v.count = count;
    v.station = 1;
    return v;
}

class Hostile;

struct HostileRow
{
    const char *name;
    std::function<void(Hostile &)> run;
};

class Hostile : public ::testing::TestWithParam<std::tuple<HostileRow, int>>
{
public:
    static constexpr int kStation = 1;

    void SetUp() override
    {
        std::memset(settings.before, kGuard, sizeof settings.before);
        std::memset(settings.after, kGuard, sizeof settings.after);
        settings.info = ComInfo();
        for (int &v : settings.info.hostReserved0)
            v = 0x5A5A5A5A;
        settings.info.hostReserved1 = 0x5A5A5A5A;
        info().blockSize = 16;
        info().stationNo = kStation;
        info().retryLimit = 2;
        info().writeMode = 2;
        info().multiStation = std::get<1>(GetParam());
        info().callbackTag = 99;
        lib.SetComInfo(&info());
        lib.RegistCallBackFuncIntf(&CountCallback, 0);
        CallbackCounts().clear();
        residentKb = ResidentKb();
    }

    void TearDown() override
    {
        // Whatever the row queued, the poll loop works through it.
        info().blockSize = 16;
        info().retryLimit = 0;
        lib.SetComInfo(&info());
        lib.RegistCallBackFuncIntf(&CountCallback, 0);
        QList<ReadItem> none;
        lib.ReCreatReadVarList(&none);
        EXPECT_TRUE(Drain()) << "the driver still has requests after 5000 turns";
        // Once per host request; the driver's own write pieces (0, -1) are told once per burst.
        for (auto it = CallbackCounts().cbegin(); it != CallbackCounts().cend(); ++it) {
            if (it.key() != qMakePair(0, -1)) {
                EXPECT_LE(it.value(), 1) << "request (" << it.key().first << ", " << it.key().second
                                         << ") reported more than once";
            }
        }
        EXPECT_TRUE(Guarded(settings.before, sizeof settings.before));
        EXPECT_TRUE(Guarded(settings.after, sizeof settings.after));
        for (int v : settings.info.hostReserved0)
            EXPECT_EQ(v, 0x5A5A5A5A);
        EXPECT_EQ(settings.info.hostReserved1, 0x5A5A5A5A);
        // Generous, for the sanitizers' own bookkeeping; a call that allocated without bound
        // would have taken gigabytes.
        EXPECT_LT(ResidentKb() - residentKb, 512 * 1024);
    }

    ComInfo &info() { return settings.info; }

    // Polls until nothing is left to send; false if that never comes. A turn that drops an
    // entry no request exists for, or that ends a run of five write turns, sends nothing too,
    // so only a long run of empty turns means an empty driver.
    bool Drain(int turns = 5000)
    {
        int idle = 0;
        for (int i = 0; i < turns; ++i) {
            ComFrame *frame = lib.ComCommunication();
            if (!frame) {
                if (++idle == 16)
                    return true;
                continue;
            }
            idle = 0;
            QByteArray answer = slave.Answer(frame->frame);
            const int r = lib.DataCom(&answer);
            EXPECT_TRUE(IsResultCode(r)) << r << " for " << frame->frame.constData();
        }
        return false;
    }

    // A screen read into an array of `size` guard bytes; checks that nothing past what the read
    // may write changed, and returns the array.
    QByteArray Screen(const QString &type, int address, int count, int size, int expectResult,
                      qint64 mayWrite)
    {
        QByteArray bytes(size, kGuard);
        EXPECT_EQ(lib.GetRegisterData(type, address, kStation, bytes, count), expectResult);
        EXPECT_GE(bytes.size(), size);
        EXPECT_LE(bytes.size(), qMax<qint64>(size, mayWrite));
        for (qint64 i = qMax<qint64>(mayWrite, 0); i < size; ++i) {
            if (bytes.at(int(i)) != kGuard) {
                ADD_FAILURE() << "byte " << i << " of the host's array was written";
                break;
            }
        }
        return bytes;
    }

    GuardedSettings settings;
    HostLibrary &lib = HostLibrary::Get();
    DvpMemory memory;
    ModbusAsciiSlave slave { kStation, memory };
    long residentKb = 0;
};

// The one-shot read record is the host's: only start, count, station and the two state fields
// may change, and nothing around it.
void OnceRead(Hostile &h, const VarInfo &v, bool expectZero)
{
    constexpr std::size_t kPad = 32;
    alignas(VarInfo) char storage[kPad + sizeof(VarInfo) + kPad];
    std::memset(storage, kGuard, sizeof storage);
    VarInfo *record = new (storage + kPad) VarInfo(v);
    const int r = h.lib.AddListOnceReadVar(record);
    if (expectZero) {
        EXPECT_EQ(r, 0);
    }
    EXPECT_GE(r, 0);
    EXPECT_LE(r, 1024);
    EXPECT_TRUE(Guarded(storage, kPad));
    EXPECT_TRUE(Guarded(storage + kPad + sizeof(VarInfo), kPad));
    EXPECT_EQ(record->ownerId, v.ownerId);
    EXPECT_EQ(record->itemId, v.itemId);
    EXPECT_EQ(record->regType, v.regType);
    EXPECT_EQ(record->data, v.data);
    if (expectZero) {
        EXPECT_EQ(record->start, v.start);
    }
    record->~VarInfo();
}

void WriteDescriptor(Hostile &h, const VarInfo &v)
{
    VarInfo copy = v;
    const int r = h.lib.AddListWriteVar(&copy);
    EXPECT_GE(r, 0);
    EXPECT_LE(r, 1024);
}

void Rebuild(Hostile &h, const QList<ReadItem> &items, int blockSize)
{
    h.info().blockSize = blockSize;
    QList<ReadItem> list = items;
    const int blocks = h.lib.ReCreatReadVarList(&list);
    EXPECT_GE(blocks, 0);
    // Every block lies in an area: no more blocks than the areas have elements.
    EXPECT_LE(blocks, 10000 + 4096 + 1024 + 5 * 256 + 256 + 200 + 56);
    h.Drain(200);
}

QString Type(const char *name)
{
    return QString::fromUtf8(name);
}

const HostileRow kRows[] = {
    // --- settings ---
    { "SetComInfo_null_then_every_entry",
      [](Hostile &h) {
          h.lib.SetComInfo(nullptr);
          EXPECT_EQ(h.lib.ComCommunication(), nullptr);
          QByteArray answer(":010302000AF0\r\n");
          EXPECT_TRUE(IsResultCode(h.lib.DataCom(&answer)));
          h.Screen(Type("D"), 0, 4, 3, 0, 0);
          EXPECT_EQ(h.lib.SetRegisterData(Type("D"), 0, 1, QByteArray(8, 1), 4), 0);
          QList<ReadItem> items { PolledItem("D", 0, 4) };
          EXPECT_EQ(h.lib.ReCreatReadVarList(&items), 0);
          OnceRead(h, Descriptor("D", 0, 4, 0), true);
      } },
    { "FlashLocalRegister_extremes",
      [](Hostile &h) {
          h.lib.FlashLocalRegister(INT_MIN, -1, INT_MAX);
          h.lib.FlashLocalRegister(0, 0, 0);
      } },
    { "RegistCallBackFuncIntf_null_then_a_write_finishes",
      [](Hostile &h) {
          h.lib.RegistCallBackFuncIntf(nullptr, INT_MIN);
          WriteDescriptor(h, Descriptor("D", 0, 1, 1));
          h.Drain();
          EXPECT_TRUE(CallbackCounts().isEmpty());
      } },
    { "retryLimit_INT_MIN_gives_up_at_once",
      [](Hostile &h) {
          h.info().retryLimit = INT_MIN;
          h.slave.SetFault(Fault::Always(FaultMode::Silent));
          WriteDescriptor(h, Descriptor("D", 0, 1, 1));
          ComFrame *frame = h.lib.ComCommunication();
          ASSERT_NE(frame, nullptr);
          QByteArray none;
          EXPECT_EQ(h.lib.DataCom(&none), 41 + 3);
          EXPECT_EQ(CallbackCounts().value(qMakePair(3, 77)), 1);
          h.slave.SetFault(Fault());
      } },
    { "retryLimit_INT_MAX_and_retryCount_INT_MAX",
      [](Hostile &h) {
          h.info().retryLimit = INT_MAX;
          WriteDescriptor(h, Descriptor("D", 0, 1, 1));
          ASSERT_NE(h.lib.ComCommunication(), nullptr);
          QByteArray none;
          for (int i = 0; i < 100; ++i)
              EXPECT_EQ(h.lib.DataCom(&none), 0);
          // A host that wrote the driver's counter itself: still a defined result.
          h.info().retryCount = INT_MAX;
          EXPECT_TRUE(IsResultCode(h.lib.DataCom(&none)));
          EXPECT_GE(h.info().retryCount, 0);
      } },
    { "retryCount_negative_from_the_host",
      [](Hostile &h) {
          h.info().retryCount = INT_MIN;
          WriteDescriptor(h, Descriptor("D", 0, 1, 1));
          ASSERT_NE(h.lib.ComCommunication(), nullptr);
          QByteArray none;
          EXPECT_TRUE(IsResultCode(h.lib.DataCom(&none)));
      } },

    // --- the poll loop's own calls ---
    { "ComCommunication_with_nothing_queued",
      [](Hostile &h) {
          for (int i = 0; i < 3; ++i)
              EXPECT_EQ(h.lib.ComCommunication(), nullptr);
      } },
    { "DataCom_null_and_stray_answers_with_nothing_queued",
      [](Hostile &h) {
          EXPECT_TRUE(IsResultCode(h.lib.DataCom(nullptr)));
          QByteArray big(1 << 20, ':');
          EXPECT_TRUE(IsResultCode(h.lib.DataCom(&big)));
          QByteArray empty;
          EXPECT_TRUE(IsResultCode(h.lib.DataCom(&empty)));
          EXPECT_EQ(h.lib.ComCommunication(), nullptr);
      } },
    { "DataCom_null_answer_to_a_request",
      [](Hostile &h) {
          WriteDescriptor(h, Descriptor("D", 0, 1, 1));
          ASSERT_NE(h.lib.ComCommunication(), nullptr);
          EXPECT_TRUE(IsResultCode(h.lib.DataCom(nullptr)));
      } },
    { "DataCom_1MiB_answer_to_a_read",
      [](Hostile &h) {
          OnceRead(h, Descriptor("D", 0, 2, 0), false);
          ASSERT_NE(h.lib.ComCommunication(), nullptr);
          QByteArray big(1 << 20, '7');
          EXPECT_EQ(h.lib.DataCom(&big), 0);
      } },

    // --- list entries ---
    { "AddListWriteVar_null", [](Hostile &h) { EXPECT_EQ(h.lib.AddListWriteVar(nullptr), 0); } },
    { "AddListReadVar_null", [](Hostile &h) { EXPECT_EQ(h.lib.AddListReadVar(nullptr), 0); } },
    { "AddListWriteVar_D0_count_INT_MAX",
      [](Hostile &h) { WriteDescriptor(h, Descriptor("D", 0, INT_MAX, 1)); } },
    // Dispatching it stores its bits into the mirror: only those inside the area are visited.
    { "AddListWriteVar_M0_count_INT_MAX",
      [](Hostile &h) { WriteDescriptor(h, Descriptor("M", 0, INT_MAX, 1)); } },
    { "AddListWriteVar_D4095_count_INT_MAX_crossing_D4096",
      [](Hostile &h) { WriteDescriptor(h, Descriptor("D", 4095, INT_MAX, 1)); } },
    { "AddListWriteVar_D_count_negative",
      [](Hostile &h) { WriteDescriptor(h, Descriptor("D", 0, INT_MIN, 1)); } },
    { "AddListWriteVar_M_start_INT_MIN",
      [](Hostile &h) { WriteDescriptor(h, Descriptor("M", INT_MIN, 1, 1)); } },
    { "AddListWriteVar_32CV_start_INT_MAX",
      [](Hostile &h) { WriteDescriptor(h, Descriptor("32CV", INT_MAX, 2, 1)); } },
    { "AddListWriteVar_X_and_unknown_and_empty_names",
      [](Hostile &h) {
          WriteDescriptor(h, Descriptor("X", 0, 1, 1, 1, 1));
          WriteDescriptor(h, Descriptor("Z", 0, 1, 1, 1, 2));
          WriteDescriptor(h, Descriptor("", 0, 1, 1, 1, 3));
          h.Drain();
          // Each is taken off its list and reported, not left to block the writes behind it.
          for (int item = 1; item <= 3; ++item)
              EXPECT_EQ(CallbackCounts().value(qMakePair(1, item)), 1) << item;
      } },
    { "AddListWriteVar_operation_7_station_INT_MIN_owner_INT_MIN",
      [](Hostile &h) {
          VarInfo v = Descriptor("D", 0, 1, 7, INT_MIN, INT_MAX);
          v.station = INT_MIN;
          WriteDescriptor(h, v);
      } },
    { "AddListWriteVar_1MiB_of_data",
      [](Hostile &h) {
          VarInfo v = Descriptor("D", 0, 2, 1);
          v.data = QByteArray(1 << 20, 1);
          WriteDescriptor(h, v);
      } },
    { "AddListWriteVar_1030_times_stays_at_1024",
      [](Hostile &h) {
          int r = 0;
          for (int i = 0; i < 1030; ++i) {
              VarInfo v = Descriptor("D", i % 100, 1, 1, 2, i);
              r = h.lib.AddListWriteVar(&v);
          }
          EXPECT_EQ(r, 1024);
      } },
    { "AddListReadVar_raw_extremes",
      [](Hostile &h) {
          const VarInfo raw[]
              = { Descriptor("M", 0, 0x20000000, 0),       Descriptor("D", 0, INT_MAX, 0),
                  Descriptor("D", 4095, INT_MAX, 0),       Descriptor("X", INT_MIN, 1, 0),
                  Descriptor("32CV", INT_MAX, INT_MIN, 0), Descriptor("Z", 0, 1, 0) };
          for (VarInfo v : raw)
              EXPECT_GE(h.lib.AddListReadVar(&v), 1);
          h.Drain(50);
      } },
    { "ReCreatReadVarList_null",
      [](Hostile &h) { EXPECT_EQ(h.lib.ReCreatReadVarList(nullptr), 0); } },
    { "ReCreatReadVarList_counts_and_starts_at_the_int_limits",
      [](Hostile &h) {
          const QList<ReadItem> items {
              PolledItem("D", 0, INT_MAX),    PolledItem("M", INT_MAX, INT_MAX),
              PolledItem("X", INT_MIN, 10),   PolledItem("32CV", 199, INT_MAX),
              PolledItem("D", 9999, INT_MIN), PolledItem("", 0, 1),
              PolledItem("Y", 250, 100, 255)
          };
          for (int blockSize : { 16, 0, -1, 100000, INT_MAX, INT_MIN })
              Rebuild(h, items, blockSize);
      } },
    { "ReCreatReadVarList_10000_items",
      [](Hostile &h) {
          QList<ReadItem> items;
          for (int i = 0; i < 10000; ++i)
              items.append(PolledItem(i % 2 ? "D" : "M", (i * 7919) % 12000, 1 + i % 40, i % 256));
          Rebuild(h, items, 16);
      } },
    { "AddListOnceReadVar_null",
      [](Hostile &h) { EXPECT_EQ(h.lib.AddListOnceReadVar(nullptr), 0); } },
    { "AddListOnceReadVar_start_-1_and_INT_MIN",
      [](Hostile &h) {
          OnceRead(h, Descriptor("D", -1, 4, 0), true);
          OnceRead(h, Descriptor("M", INT_MIN, 4, 0), true);
      } },
    { "AddListOnceReadVar_count_INT_MAX_blockSize_1",
      [](Hostile &h) {
          h.info().blockSize = 1;
          OnceRead(h, Descriptor("D", 0, INT_MAX, 0), false);
          OnceRead(h, Descriptor("M", 0, INT_MAX, 0, 3, 78), false);
      } },
    { "AddListOnceReadVar_count_INT_MIN_and_start_INT_MAX",
      [](Hostile &h) {
          OnceRead(h, Descriptor("D", 0, INT_MIN, 0), false);
          OnceRead(h, Descriptor("M", INT_MAX, 8, 0, 3, 78), false);
          OnceRead(h, Descriptor("32CV", INT_MAX, INT_MAX, 0, 3, 79), false);
      } },
    { "AddListOnceReadVar_blockSize_0_-1_100000",
      [](Hostile &h) {
          int item = 100;
          for (int blockSize : { 0, -1, 100000, INT_MIN }) {
              h.info().blockSize = blockSize;
              OnceRead(h, Descriptor("D", 0, 300, 0, 4, item++), false);
              OnceRead(h, Descriptor("M", 3, 3000, 0, 4, item++), false);
          }
      } },
    { "AddListOnceReadVar_unknown_and_empty_names",
      [](Hostile &h) {
          OnceRead(h, Descriptor("", 0, 1, 0), false);
          OnceRead(h, Descriptor("d", 0, 1, 0, 3, 78), false);
      } },

    // --- screens ---
    { "GetRegisterData_address_-1_and_INT_MIN_leave_the_array",
      [](Hostile &h) {
          EXPECT_EQ(h.Screen(Type("D"), -1, 4, 5, 0, 0), QByteArray(5, kGuard));
          EXPECT_EQ(h.Screen(Type("M"), INT_MIN, 4, 0, 0, 0), QByteArray());
      } },
    { "GetRegisterData_address_INT_MAX",
      [](Hostile &h) {
          const QByteArray bytes = h.Screen(Type("D"), INT_MAX, 2, 0, 1, 4);
          EXPECT_EQ(bytes, QByteArray(4, '\0'));
          h.Screen(Type("M"), INT_MAX, 3, 1, 1, 3);
          h.Screen(Type("32CV"), INT_MAX, 2, 9, 1, 4);
      } },
    { "GetRegisterData_count_INT_MAX_into_small_and_large_arrays",
      [](Hostile &h) {
          for (const char *type : { "X", "M", "D", "TV", "CV", "32CV" }) {
              for (int size : { 0, 1, 100000 }) {
                  const QByteArray bytes
                      = h.Screen(Type(type), 0, INT_MAX, size, 1, qint64(1) << 33);
                  // At most a whole area's worth is copied out.
                  EXPECT_LE(bytes.size(), qMax(size, 20000)) << type;
              }
          }
      } },
    { "GetRegisterData_count_0_and_negative_write_nothing",
      [](Hostile &h) {
          EXPECT_EQ(h.Screen(Type("D"), 0, 0, 3, 1, 0), QByteArray(3, kGuard));
          EXPECT_EQ(h.Screen(Type("M"), 0, INT_MIN, 3, 1, 0), QByteArray(3, kGuard));
      } },
    { "GetRegisterData_unknown_empty_and_long_names",
      [](Hostile &h) {
          h.Screen(Type(""), 0, 4, 2, 1, 0);
          h.Screen(Type("Z"), 0, 4, 2, 1, 0);
          h.Screen(QString(100000, QLatin1Char('D')), 0, 4, 2, 1, 0);
      } },
    { "GetRegisterData_station_INT_MIN_and_INT_MAX",
      [](Hostile &h) {
          for (int station : { INT_MIN, INT_MAX, -1, 256 }) {
              QByteArray bytes;
              EXPECT_EQ(h.lib.GetRegisterData(Type("D"), 0, station, bytes, 2), 1);
              EXPECT_EQ(bytes.size(), 4);
          }
      } },
    { "SetRegisterData_address_-1_and_INT_MIN",
      [](Hostile &h) {
          EXPECT_EQ(h.lib.SetRegisterData(Type("D"), -1, 1, QByteArray(4, 1), 2), 0);
          EXPECT_EQ(h.lib.SetRegisterData(Type("M"), INT_MIN, 1, QByteArray(4, 1), 2), 0);
      } },
    { "SetRegisterData_address_and_count_INT_MAX",
      [](Hostile &h) {
          for (const char *type : { "Y", "M", "D", "32CV" }) {
              const int r
                  = h.lib.SetRegisterData(Type(type), INT_MAX, 1, QByteArray(8, 1), INT_MAX);
              EXPECT_GE(r, 0);
              EXPECT_LE(r, 1024);
          }
      } },
    { "SetRegisterData_count_INT_MAX_from_0_queues_at_most_1024",
      [](Hostile &h) {
          for (const char *type : { "M", "D", "32CV" }) {
              const int r = h.lib.SetRegisterData(Type(type), 0, 1, QByteArray(), INT_MAX);
              EXPECT_GE(r, 0);
              EXPECT_LE(r, 1024);
              h.Drain();
          }
      } },
    { "SetRegisterData_mirror_only_count_INT_MAX_with_1MiB",
      [](Hostile &h) {
          h.info().writeMode = 0;
          for (const char *type : { "X", "M", "D", "TV", "CV", "32CV", "Z" })
              EXPECT_EQ(h.lib.SetRegisterData(Type(type), 0, 1, QByteArray(1 << 20, 1), INT_MAX),
                        1);
          const QByteArray d = h.Screen(Type("D"), 9999, 1, 0, 1, 2);
          EXPECT_EQ(d, Words({ 0x0101 }));
      } },
    { "SetRegisterData_count_negative_and_empty_names",
      [](Hostile &h) {
          EXPECT_EQ(h.lib.SetRegisterData(Type("D"), 0, 1, QByteArray(4, 1), INT_MIN), 0);
          EXPECT_EQ(h.lib.SetRegisterData(Type(""), 0, 1, QByteArray(4, 1), 2), 0);
          EXPECT_EQ(h.lib.SetRegisterData(Type("X"), 0, 1, QByteArray(4, 1), 2), 0);
      } },
    { "SetRegisterData_blockSize_0_-1_100000_INT_MIN",
      [](Hostile &h) {
          for (int blockSize : { 0, -1, 100000, INT_MIN, INT_MAX }) {
              h.info().blockSize = blockSize;
              const int r = h.lib.SetRegisterData(Type("D"), 4000, 1, QByteArray(400, 2), 200);
              EXPECT_GE(r, 1);
              EXPECT_LE(r, 1024);
              h.Drain();
          }
      } },

    // --- the editor's address services ---
    { "AddrStringToInt_empty_huge_and_odd_texts",
      [](Hostile &h) {
          EXPECT_EQ(h.lib.AddrStringToInt(Type(""), QString()), -1);
          EXPECT_EQ(h.lib.AddrStringToInt(Type("X"), QString(100000, QLatin1Char('7'))), -1);
          EXPECT_EQ(h.lib.AddrStringToInt(Type("D"), QStringLiteral("99999999999")), -1);
          EXPECT_EQ(h.lib.AddrStringToInt(Type("D"), QStringLiteral("-2147483648")), INT_MIN);
      } },
    { "CheckAddrCorrect_counts_languages_and_kinds_at_the_limits",
      [](Hostile &h) {
          for (int count : { INT_MIN, -1, 0, INT_MAX }) {
              for (int language : { INT_MIN, -1, 0, 1, 2, INT_MAX }) {
                  for (int kind : { INT_MIN, -1, 0, 1, 2 }) {
                      int addr = 12345;
                      const QString m = h.lib.CheckAddrCorrect(
                          Type("D"), QStringLiteral("2147483647"), addr, count, language, kind);
                      if (language != 0 && language != 1) {
                          EXPECT_TRUE(m.isEmpty());
                      }
                      // INT_MAX itself fits no range, whatever the count.
                      if (kind == 1 && (language == 0 || language == 1)) {
                          EXPECT_FALSE(m.isEmpty()) << count << " " << language;
                      }
                  }
              }
          }
      } },
    { "AddrMutilCopy_copies_INT_MAX_is_bounded",
      [](Hostile &h) {
          QStringList texts { QStringLiteral("old") };
          QVector<int> addrs { 1, 2 };
          const QString q = h.lib.AddrMutilCopy(Type("D"), 0, INT_MAX, 1, texts, addrs, 1);
          EXPECT_EQ(addrs.size(), 65536);
          EXPECT_EQ(texts.size(), addrs.size());
          EXPECT_FALSE(q.isEmpty());
          h.lib.AddrMutilCopy(Type("X"), INT_MIN, INT_MAX, INT_MIN, texts, addrs, 0);
          EXPECT_EQ(addrs.size(), 65536);
          h.lib.AddrMutilCopy(Type("Z"), 0, INT_MAX, 1, texts, addrs, 1);
          EXPECT_TRUE(addrs.isEmpty() && texts.isEmpty());
          h.lib.AddrMutilCopy(Type("D"), 5, INT_MIN, 1, texts, addrs, 1);
          EXPECT_TRUE(addrs.isEmpty() && texts.isEmpty());
      } },
};

TEST_P(Hostile, DefinedResultNothingOutsideTheHostsBuffers)
{
    std::get<0>(GetParam()).run(*this);
}

std::string RowName(const ::testing::TestParamInfo<std::tuple<HostileRow, int>> &info)
{
    std::string name = std::get<0>(info.param).name;
    for (char &c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    }
    return name + (std::get<1>(info.param) ? "_stationCache" : "_fixedAreas");
}

INSTANTIATE_TEST_SUITE_P(Exports, Hostile,
                         ::testing::Combine(::testing::ValuesIn(kRows), ::testing::Values(0, 1)),
                         RowName);

} // namespace
