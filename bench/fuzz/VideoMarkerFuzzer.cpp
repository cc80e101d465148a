// libFuzzer harness: access unit read for its in-band frame tag, or a tag JSON written and read back
// (see VideoMarkerFuzzBody.hpp). Built with -DMORLANE_FUZZ=ON under clang.

#include <cstdlib>

#include "bench/fuzz/VideoMarkerFuzzBody.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (morlane::fuzz::videoMarkerFuzzBody(data, size) == morlane::fuzz::VideoMarkerFuzzOutcome::mismatch) std::abort();
    return 0;
}
