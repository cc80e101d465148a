// libFuzzer harness: access units fed to the HEVC decoder over the system decoder
// (see HEVCDecoderFuzzBody.hpp). Built with -DMORLANE_FUZZ=ON under clang.

#include <cstdlib>

#include "bench/fuzz/HEVCDecoderFuzzBody.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (morlane::fuzz::hevcDecoderFuzzBody(data, size) == morlane::fuzz::HEVCDecoderFuzzOutcome::mismatch) {
        std::abort();
    }
    return 0;
}
