// Writes the seed inputs of every fuzz target into FOLDER/<target>/corpus/seed-*: requests and
// answers of every function and register type, the boundary cases of the tests (M1536, D4096,
// area ends, the 32-bit counters, broadcasts, per-station mirrors), spelt in the targets' own
// input format (SeedWriter). Run by hand when the format changes: fuzz_write_seeds tests/fuzz

#include "fuzz_input.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <cstdio>
#include <vector>

namespace {

struct Seed
{
    QByteArray target;
    QByteArray name;
    QByteArray bytes;
};

std::vector<Seed> seeds;

void Add(const char *target, const QByteArray &name, const SeedWriter &w)
{
    seeds.push_back({ target, name, w.bytes() });
}

// A register type at one of its edges: (name, start, count) of a poll, a write and a read.
struct Edge
{
    const char *type;
    int start;
    int count;
    const char *label;
};

const Edge kEdgeCases[] = {
    { "X", 16, 2, "X20" },
    { "Y", 0, 8, "Y0" },
    { "M", 1528, 16, "M1528-cross" },
    { "M", 4088, 8, "M4088-end" },
    { "S", 1016, 8, "S1016-end" },
    { "T", 0, 8, "T0" },
    { "C", 248, 8, "C248-end" },
    { "D", 100, 3, "D100" },
    { "D", 4090, 7, "D4090-cross" },
    { "D", 9998, 2, "D9998-end" },
    { "TV", 254, 2, "TV254-end" },
    { "CV", 199, 1, "CV199-end" },
    { "32CV", 200, 2, "C200-32bit" },
    { "32CV", 255, 1, "C255-32bit-end" },
};

// Settings as DriverHarness::ReadSettings reads them: flags bit 0 per-station, bit 1 queue writes;
// indexes into its block size and retry limit tables.
void Settings(SeedWriter &w, int flags, int station, int blockIndex = 0, int retryIndex = 0)
{
    w.Byte(flags).SmallValue(station).Below(blockIndex).Below(retryIndex).Byte(0);
}

void Descriptor(SeedWriter &w, int owner, const Edge &e, const QByteArray &data)
{
    w.Below(owner + 1).Byte(0).RegisterName(e.type).Value(e.start).SmallValue(e.count);
    w.SmallValue(1).Byte(data.size()).Bytes(data);
}

void AnswerPathSeeds()
{
    const QByteArray values = QByteArray::fromHex("0100020003000400");
    for (const Edge &e : kEdgeCases) {
        for (int flags : { 2, 3 }) {
            SeedWriter w;
            Settings(w, flags, 1);
            // One polled item, then a write and a one-shot read of the same elements.
            w.Below(1).RegisterName(e.type).Value(e.start).SmallValue(e.count).Byte(1);
            w.Below(2);
            w.Below(0);
            Descriptor(w, 3, e, values);
            w.Below(1);
            Descriptor(w, 4, e, QByteArray());
            // Correct answers all along: a zero is a correct turn, or one byte of read data.
            w.Bytes(QByteArray(64, '\0'));
            Add("answer_path", QByteArray(e.label) + (flags & 1 ? "-stations" : "-fixed"), w);
        }
    }
    // Every way an answer can go wrong, on a read and a write, retries 2 then 0.
    for (int retry : { 0, 1 }) {
        SeedWriter w;
        Settings(w, 2, 1, 0, retry);
        w.Below(1).RegisterName("D").Value(100).SmallValue(3).Byte(1);
        w.Below(1).Below(0);
        Descriptor(w, 5, kEdgeCases[7], values);
        for (int mode = 1; mode < 8; ++mode)
            w.Byte(mode).Byte(0).Byte(0).Byte(1).Byte(0x41).Byte(0).Byte(0);
        w.Bytes(QByteArray(16, '\0'));
        Add("answer_path", retry ? "faults-retry0" : "faults-retry2", w);
    }
    // Broadcast: station 0 expects no answer.
    SeedWriter b;
    Settings(b, 2, 0);
    b.Below(1).RegisterName("D").Value(0).SmallValue(2).Byte(0);
    b.Below(1).Below(0);
    Descriptor(b, 6, kEdgeCases[7], values);
    b.Bytes(QByteArray(16, '\0'));
    Add("answer_path", "broadcast-station0", b);
    // Odd block sizes: 1, 127, 0 and -1.
    for (int index : { 1, 7, 8, 9 }) {
        SeedWriter w;
        Settings(w, 2, 1, index);
        w.Below(2).RegisterName("M").Value(3).SmallValue(40).Byte(1);
        w.RegisterName("D").Value(4090).SmallValue(20).Byte(1);
        w.Below(0);
        w.Bytes(QByteArray(32, '\0'));
        Add("answer_path", "blocksize-index" + QByteArray::number(index), w);
    }
}

void ScreenEntriesSeeds()
{
    const QByteArray values = QByteArray::fromHex("01000100450123010001");
    for (const Edge &e : kEdgeCases) {
        for (int flags : { 2, 3, 0 }) {
            SeedWriter w;
            Settings(w, flags, 1);
            // Write, read back, serve the line, read back again.
            w.Below(2).RegisterName(e.type).Value(e.start).SmallValue(1);
            w.Byte(values.size()).Bytes(values).Value(e.count);
            w.Below(0)
                .RegisterName(e.type)
                .Value(e.start)
                .SmallValue(1)
                .Below(1)
                .Byte(3)
                .Bytes("abc")
                .Value(e.count);
            w.Below(6).Below(7).Bytes(QByteArray(40, '\1'));
            w.Below(1).RegisterName(e.type).Value(e.start).SmallValue(1).Below(1).Byte(0).Value(
                e.count + 3);
            // A one-shot read and a rebuild of the same range.
            w.Below(3);
            Descriptor(w, 2, e, QByteArray());
            w.Value(e.count);
            w.Below(4).Below(1).RegisterName(e.type).Value(e.start).Value(e.count).Byte(1);
            w.Below(6).Below(7).Bytes(QByteArray(40, '\1'));
            const char *form = flags == 0 ? "-mirror-only" : (flags & 1 ? "-stations" : "-fixed");
            Add("screen_entries", QByteArray(e.label) + form, w);
        }
    }
}

void AddressSeeds()
{
    struct Check
    {
        const char *type;
        const char *text;
        int count, language, kind, start, copies, step;
    };
    const Check checks[] = {
        { "X", "377", 1, 1, 0, 254, 3, 1 },    { "X", "400", 1, 1, 0, 14, 3, 1 },
        { "Y", "8", 1, 0, 0, 0, 2, 8 },        { "M", "5000", 1, 1, 0, 1528, 3, 8 },
        { "S", "1023", 1, 0, 0, 0, 0, 1 },     { "T", "255", 2, 1, 0, 250, 3, 2 },
        { "C", "200", 1, 1, 0, 199, 2, 1 },    { "D", "9998", 1, 1, 1, 9998, 2, 1 },
        { "D", "9999", 0, 1, 1, 100, 3, 2 },   { "D", "100", 1, 0, 0, 100, 3, -50 },
        { "TV", "", 1, 1, 1, 0, 1, 1 },        { "CV", "1 0", 1, 1, 1, 0, 1, 1 },
        { "32CV", "200", 2, 1, 1, 200, 3, 2 }, { "Z", "10", 1, 1, 1, 0, 5, 1 },
        { "D", "-5", 1, 2, 1, -4, 2, 2 },      { "D", "12a", 1, 1, 1, 0, 2, 0 },
    };
    for (const Check &c : checks) {
        SeedWriter w;
        w.RegisterName(c.type).Below(2).Text(c.text);
        w.Value(c.count).Below(c.language).Below(c.kind);
        w.Value(c.start).Value(c.copies).Value(c.step);
        Add("address_services", QByteArray(c.type) + "-" + QByteArray(c.text).replace(' ', '_'), w);
    }
}

// A request as sim_request_fuzzer's FramedRequest reads it; function by its table's index
// (01, 02, 03, 05, 10, 06, 0F, 00, 81).
void Request(SeedWriter &w, int functionIndex, int address, int quantity,
             const QByteArray &registers = QByteArray())
{
    w.Bit(true).Below(1).Below(functionIndex).Value(address).Value(quantity);
    if (functionIndex == 4)
        w.Bit(true).Bytes(registers);
    w.Below(1);
}

void SimSeeds()
{
    struct Req
    {
        const char *label;
        int function, address, quantity;
        QByteArray registers;
    };
    const Req requests[] = {
        { "read-Y0", 0, 0x0500, 8, {} },
        { "read-X20", 1, 0x0410, 16, {} },
        { "read-M1528", 0, 0x0DF8, 8, {} },
        { "read-M1536", 0, 0xB000, 16, {} },
        { "read-S0", 0, 0x0000, 8, {} },
        { "read-T0", 0, 0x0600, 8, {} },
        { "read-C0", 0, 0x0E00, 8, {} },
        { "read-D100", 2, 0x1064, 3, {} },
        { "read-D4096", 2, 0x9000, 2, {} },
        { "read-TV0", 2, 0x0600, 2, {} },
        { "read-CV0", 2, 0x0E00, 1, {} },
        { "read-C200-32bit", 2, 0x0EC8, 2, {} },
        { "write-Y0-on", 3, 0x0500, 0xFF00, {} },
        { "write-M2000-on", 3, 0xB1D0, 0xFF00, {} },
        { "write-M1000-off", 3, 0x0BE8, 0, {} },
        { "write-D100-3", 4, 0x1064, 3, QByteArray::fromHex("000100020003") },
        { "write-C200-32bit", 4, 0x0EC8, 2, QByteArray::fromHex("23450001") },
        { "write-D4094-cross", 4, 0x1FFE, 4, QByteArray::fromHex("0011002200330044") },
        { "read-quantity0", 2, 0x1000, 0, {} },
        { "read-2001-bits", 0, 0x0800, 2001, {} },
        { "read-nothing-there", 2, 0xFFFF, 1, {} },
        { "function06", 5, 0x1000, 1, {} },
        { "function0F", 6, 0x0500, 1, {} },
        { "function00", 7, 0, 0, {} },
    };
    for (const Req &r : requests) {
        SeedWriter w;
        w.Below(0).Bit(true);
        Request(w, r.function, r.address, r.quantity, r.registers);
        Add("sim_request", r.label, w);
    }
    // Every fault mode on a read and a write.
    for (int mode = 0; mode < 9; ++mode) {
        SeedWriter w;
        w.Below(0).Bit(false);
        w.Below(mode).Below(0).Bit(true).Int16(0).Int16(-1).Value(2).Byte(4);
        Request(w, 2, 0x1064, 3);
        Request(w, 3, 0x0500, 0xFF00);
        Add("sim_request", "fault" + QByteArray::number(mode), w);
    }
    SeedWriter broadcast;
    broadcast.Below(0).Bit(true).Bit(true).Below(0).Byte(0).Below(4).Value(0x1000).Value(1);
    broadcast.Bit(true).Bytes(QByteArray::fromHex("1234")).Below(1);
    Add("sim_request", "broadcast-write", broadcast);
}

void FrameSeeds()
{
    struct Pair
    {
        const char *label;
        const char *request; // message bytes, hex
        const char *answer;
    };
    const Pair pairs[] = {
        { "read-D100", "010310640003", "010306000A000B000C" },
        { "read-Y0", "010105000008", "01010105" },
        { "read-X20", "010204100010", "0102020102" },
        { "read-C200-32bit", "01030EC80002",
          "010308000100020003000"
          "4" },
        { "write-Y0", "01050500FF00", "01050500FF00" },
        { "write-D0",
          "0110100000010212"
          "34",
          "011010000001" },
        { "exception", "010310640003", "018302" },
        { "read-M1536", "0101B0000010",
          "01010203"
          "04" },
    };
    for (const Pair &p : pairs) {
        const QByteArray request = QByteArray::fromHex(p.request);
        const QByteArray answer = QByteArray::fromHex(p.answer);
        SeedWriter w;
        w.Byte(request.size()).Bytes(request).Below(1);
        w.Byte(answer.size()).Bytes(answer).Below(1);
        const QByteArray escaped(":01\\r\\n");
        w.Byte(escaped.size()).Bytes(escaped).Value(2);
        Add("frame_decoder", p.label, w);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_write_seeds FOLDER (tests/fuzz)\n");
        return 2;
    }
    AnswerPathSeeds();
    ScreenEntriesSeeds();
    AddressSeeds();
    SimSeeds();
    FrameSeeds();
    for (const Seed &s : seeds) {
        const QString folder = QString::fromLocal8Bit(argv[1]) + QLatin1Char('/')
            + QString::fromLatin1(s.target) + QStringLiteral("/corpus");
        QDir().mkpath(folder);
        QFile file(folder + QStringLiteral("/seed-") + QString::fromLatin1(s.name));
        if (!file.open(QIODevice::WriteOnly) || file.write(s.bytes) != s.bytes.size()) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file.fileName()));
            return 1;
        }
    }
    std::printf("%zu seeds written\n", seeds.size());
    return 0;
}
