// libFuzzer harness over the readers of received H.264/HEVC bytes (see VideoBitstreamFuzzBody.hpp).

#include <cstdlib>

#include "bench/fuzz/VideoBitstreamFuzzBody.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!morlane::fuzz::videoBitstreamFuzzBody(data, size)) std::abort();
    return 0;
}
