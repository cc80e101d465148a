// libFuzzer harness: access unit read for its in-band frame tag, or a tag JSON written and read back
// (see VideoMarkerFuzzBody.hpp). Built with -DMORLANE_FUZZ=ON under clang.

#include "bench/fuzz/VideoMarkerFuzzBody.hpp"
#include "bench/fuzz/FuzzDepth.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return morlane::fuzz::finishFuzzInput(morlane::fuzz::videoMarkerFuzzBody(data, size), size == 0 ? 0u : data[0] & 3u);
}
