#include "RemoteShared/Video/CodecProbeFixtures.hpp"

#include <zlib.h>

namespace morlane::CodecProbeFixtures {

const std::string_view h264Level52 =
    "Y2BgYExPYTBZc9PBhsH5DYsDAwMzA5CQYz7Gk9rAAJTNeP34tNIBICO1o4Wh/t+XxT9ELuW4GNyfLv/5xGIXjZMpDWc0J4B0oSHGlV5H7qa/"
    "6heIRJW50ABjHYeLMnrAmcwVMCa3AIylhdC+DqHwB4wprABjtcHMZmGBCUksgLHeYHHkKBpFo2gUjSIyEMtVAA==";

const std::string_view hevcMain =
    "Y2BgYHRg5GH8/18xgYGBmWECiACimVNncDIA5ZwYGdEkFjA+UGCSiUxNm+SznjGDAyQGIhgfOIDUuzAeLNqSBGQyajCu53IUfGRT8vJ0O5/0tpyb"
    "m9POzjbLubo6bG3U1iwwdeBn4fH/t+fvCHUy7rBleCqzEmYJCSjFYZXGa27Dopmka2VmYP8xWZD1Azk6GSQ3tJOlD4g6GsjVaZFApk6WJWRqVH1A"
    "psZjZHqSSY0sfSwqZGnjuEGWNj4OsrTJCJClTXsBWdocHMjSFkaettoDZGlbR14yeU6WNkZFsnSVkqXrMDm6mITI0hVFlq51ZOl6RY4uZjeydDWR"
    "pYssfzGT5S8WHrJ0+ZClq4TcagMHamgAAA==";

const std::string_view hevc444 =
    "Y2BgYHRg5GH8/5+Fg4GBmWEfmGSQmzqDkwEo5cTIiCo+gUVAYdOpsyoz45guCICEQATzgQaQYhfGg0VtPE4qQKYG43quhJ+Fx5MLbjYAAA==";

std::optional<Bytes> inflate(std::string_view base64, std::size_t size) {
    const auto compressed = base64Decode(base64);
    if (!compressed || compressed->empty()) return std::nullopt;
    Bytes out(size + 1);
    z_stream stream{};
    if (inflateInit2(&stream, -15) != Z_OK) return std::nullopt;
    stream.next_in = const_cast<Bytef*>(compressed->data());
    stream.avail_in = static_cast<uInt>(compressed->size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = ::inflate(&stream, Z_FINISH);
    const std::size_t produced = stream.total_out;
    inflateEnd(&stream);
    if (status != Z_STREAM_END || produced != size) return std::nullopt;
    out.resize(size);
    return out;
}

}  // namespace morlane::CodecProbeFixtures
