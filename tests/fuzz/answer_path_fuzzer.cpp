// The answer path: a list state and settings from the input's first bytes, then rounds of the
// poll loop in which the rest of the input answers each request, correctly or spoilt in one of
// the ways a faulty line or PLC spoils it, with new host requests arriving in between.

#include "driver_harness.h"

namespace {

// A read in the read lists' form, as a host may append it itself.
VarInfo PolledBlock(FuzzInput &in)
{
    VarInfo v;
    v.ownerId = 0;
    v.itemId = -1;
    v.regType = in.RegisterName();
    v.start = in.Value();
    if (fuzz::IsBitIndex(fuzz::TypeIndex(v.regType)))
        v.start &= ~7;
    v.count = 1 + in.Below(32);
    v.station = in.SmallValue(4);
    return v;
}

QList<ReadItem> PolledItems(FuzzInput &in)
{
    QList<ReadItem> items;
    const int n = in.Below(8);
    for (int i = 0; i < n; ++i) {
        ReadItem item;
        item.regType = in.RegisterName();
        item.start = in.Value();
        item.count = in.SmallValue(64);
        item.station = in.Byte() % 4;
        item.hostText = QString::number(i);
        items.append(item);
    }
    return items;
}

void HostRequest(fuzz::DriverHarness &h, FuzzInput &in)
{
    switch (in.Below(6)) {
    case 0:
        h.AddWrite(h.Descriptor(1));
        break;
    case 1:
        h.AddOnceRead(h.Descriptor(0));
        break;
    case 2:
        h.AddRead(PolledBlock(in));
        break;
    case 3:
        h.Rebuild(PolledItems(in));
        break;
    case 4:
        h.StrayAnswer(in.Bytes(in.Below(32)));
        break;
    default:
        h.ScreenWrite(in.RegisterName(), in.SmallValue(64), in.SmallValue(4),
                      in.Bytes(in.Below(16)), in.SmallValue(8));
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzInput in(data, size);
    fuzz::DriverHarness h(in);
    h.Rebuild(PolledItems(in));
    const int requests = in.Below(6);
    for (int i = 0; i < requests; ++i)
        HostRequest(h, in);
    for (int round = 0; round < 64 && !in.Empty(); ++round) {
        const std::uint8_t step = in.Byte();
        if (step < 0xC0)
            h.Poll(step % fuzz::DriverHarness::kAnswerModes);
        else if (step < 0xF8)
            HostRequest(h, in);
        else
            h.ReadSettings();
    }
    return 0;
}
