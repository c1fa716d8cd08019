// The screen entries GetRegisterData, SetRegisterData, AddListOnceReadVar and
// ReCreatReadVarList with any names, addresses, counts, stations, block sizes, host arrays and
// value bytes, in both mirror forms, between turns of a poll loop that answers correctly.

#include "driver_harness.h"

namespace {

QList<ReadItem> AnyItems(FuzzInput &in)
{
    QList<ReadItem> items;
    const int n = in.Below(6);
    for (int i = 0; i < n; ++i) {
        ReadItem item;
        item.regType = in.RegisterName();
        item.start = in.Value();
        item.count = in.Value();
        item.station = in.Byte();
        items.append(item);
    }
    return items;
}

// A host array of any size, sometimes far larger than any read.
QByteArray HostArray(FuzzInput &in)
{
    if (in.Below(8) == 0)
        return QByteArray(20000 + in.Below(64), '\x5A');
    return in.Bytes(in.Below(48));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzInput in(data, size);
    fuzz::DriverHarness h(in);
    for (int step = 0; step < 48 && !in.Empty(); ++step) {
        switch (in.Below(7)) {
        case 0:
        case 1: {
            const QString type = in.RegisterName();
            const int address = in.Value();
            const int station = in.SmallValue(4);
            h.ScreenRead(type, address, station, HostArray(in), in.Value());
            break;
        }
        case 2: {
            const QString type = in.RegisterName();
            const int address = in.Value();
            const int station = in.SmallValue(4);
            const QByteArray bytes = in.Bytes(in.Below(64));
            h.ScreenWrite(type, address, station, bytes, in.Value());
            break;
        }
        case 3: {
            VarInfo v = h.Descriptor(0);
            v.count = in.Value();
            h.AddOnceRead(v);
            break;
        }
        case 4:
            h.Rebuild(AnyItems(in));
            break;
        case 5:
            h.ReadSettings();
            break;
        default: {
            // The line at work: a few turns, nearly always answered correctly.
            const int turns = 1 + in.Below(8);
            for (int i = 0; i < turns; ++i)
                h.Poll(in.Below(8) == 0 ? fuzz::DriverHarness::kNothing
                                        : fuzz::DriverHarness::kCorrect);
            break;
        }
        }
    }
    return 0;
}
