// `dvp frame`'s decoder with any bytes, alone and against any request, and the escaping of
// frame text for traces and logs, which must give back exactly the characters it was made from.

#include "fuzz_input.h"
#include "host/decode/frame_decoder.h"
#include "protocol/encoding.h"

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void Broken(const char *what, int line)
{
    std::fprintf(stderr, "invariant broken (frame_decoder_fuzzer.cpp:%d): %s\n", line, what);
    std::abort();
}

#define FRAME_CHECK(condition)                                                                     \
    do {                                                                                           \
        if (!(condition))                                                                          \
            Broken(#condition, __LINE__);                                                          \
    } while (0)

// Mostly framed text, so the decoder gets past its first checks.
QByteArray Chars(FuzzInput &in)
{
    const QByteArray raw = in.Bytes(in.Below(96));
    switch (in.Below(3)) {
    case 0:
        return raw;
    case 1:
        return raw.size() < 2 ? raw
                              : EncodeRequest(static_cast<quint8>(raw.at(0)),
                                              static_cast<quint8>(raw.at(1)), raw.mid(2));
    default:
        return ':' + raw.toHex().toUpper() + "\r\n";
    }
}

void CheckEscaping(const QByteArray &chars)
{
    const QString text = EscapeFrameText(chars);
    for (const QChar c : text)
        FRAME_CHECK(c.unicode() >= 0x20 && c.unicode() < 0x7F);
    FRAME_CHECK(UnescapeFrameText(text) == chars);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzInput in(data, size);
    const QByteArray request = Chars(in);
    const QByteArray answer = Chars(in);

    const DecodedFrame alone = DecodeFrame(request);
    FRAME_CHECK(alone.framed == (request.startsWith(':') && request.endsWith("\r\n")));
    if (alone.problem.isEmpty())
        FRAME_CHECK(alone.kind != FrameKind::Unknown);
    alone.Describe();

    const DecodedFrame against = DecodeFrame(answer, request);
    FRAME_CHECK(against.values.size() <= 2000);
    against.Describe();

    CheckEscaping(request);
    CheckEscaping(answer);
    UnescapeFrameText(QString::fromUtf8(in.Bytes(in.Below(64))));
    ExceptionName(in.Value());
    return 0;
}
