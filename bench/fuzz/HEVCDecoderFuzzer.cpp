// libFuzzer harness: access units fed to the HEVC decoder over the system decoder
// (see HEVCDecoderFuzzBody.hpp). Built with -DMORLANE_FUZZ=ON under clang.

#include "bench/fuzz/HEVCDecoderFuzzBody.hpp"
#include "bench/fuzz/FuzzDepth.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return morlane::fuzz::finishFuzzInput(morlane::fuzz::hevcDecoderFuzzBody(data, size), size == 0 ? 0u : data[0] & 7u);
}
