/*
 * Keeps the probe frames as compressed text and unpacks one on request. inflate() is given a text
 * together with its size constant and accepts nothing but that exact length.
 */
#include "RemoteShared/Video/CodecProbeFixtures.hpp"

#include <zlib.h>

namespace morlane::CodecProbeFixtures {

const std::string_view h264Level52 =
    "Y2BgYExPYTBZs4mhgqH9BkcDAwMzA5CwYe+RVGEASma8Pnxa6QCQkdrRIv//35fFP0Qu5bgY3J8u//nEYheNkykNZzQngDShIcaVXkfupr/qF4hE"
    "lbnQAGMdh4syesCZzBUwJrcAjKWF0L4OofAHjCmsAGO1wcxmYYEJSSyAsd5gceQoGkWjaBSNIjIQy1UA";

const std::string_view hevcMain =
    "Y2BgYHRg5GH8/18xgYGBmWECiACimZMagEwGRidGRjSJBYwPFJhkIlNWqpz6INbQABIDEnIsINUujAeLtiQ5AFkajOu5HAUf2ZS8PN3OJ70t5+bm"
    "tLOzzXKurg5bG7U1C0wd+Fl4/P/t+TtCnYw7bBmeyqyEWUECSnFYpfGa27BoJulamRnYf0wWZP1Ajk4GyQ3tZOkDoo4GcnVaJJCpk2UJmRpVH5Cp"
    "8RiZnmRSI0sfiwpZ2jhukKWNj4MsbTICZGnTXkCWNgcHsrSFkaet9gBZ2taRl0yek6WNUZEsXaVk6TpMji4mIbJ0RZGlax1Zul6Ro4vZjSxdTWTp"
    "IstfzGT5i4WHLF0+ZOkqIbfawIEaGgA=";

const std::string_view hevc444 =
    "Y2BgYHRg5GH8/5+Fg4GBmWEfmGSQm9QwgQEo5cTIiCo+gUVAYdPJIM+pD3QZQSJgwoYDpNaF8WBRG4+TCpCpwbieK+Fn4fHkgpsNAA==";

std::optional<Bytes> inflate(std::string_view base64, std::size_t size) {
    const auto compressed = base64Decode(base64);
    if (!compressed || compressed->empty()) return std::nullopt;
    // The spare byte exposes output that is too long: for size 98 the buffer holds 99, so a longer
    // stream fills the 99th byte and fails the length check below.
    Bytes out(size + 1);
    z_stream stream{};
    // Negative window bits make zlib expect raw DEFLATE, without header or checksum.
    if (inflateInit2(&stream, -15) != Z_OK) return std::nullopt;
    stream.next_in = const_cast<Bytef*>(compressed->data());
    stream.avail_in = static_cast<uInt>(compressed->size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    // The :: selects zlib's function over this one of the same name. Z_FINISH gives Z_STREAM_END
    // only when the whole stream fitted.
    const int status = ::inflate(&stream, Z_FINISH);
    const std::size_t produced = stream.total_out;
    inflateEnd(&stream);
    if (status != Z_STREAM_END || produced != size) return std::nullopt;
    out.resize(size);
    return out;
}

}  // namespace morlane::CodecProbeFixtures
