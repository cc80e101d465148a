// libFuzzer harness: probe datagram, its ancillary data and the proof endpoint
// (see LinkProofFuzzBody.hpp). Built with -DMORLANE_FUZZ=ON under clang.

#include "bench/fuzz/LinkProofFuzzBody.hpp"
#include "bench/fuzz/FuzzDepth.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return morlane::fuzz::finishFuzzInput(morlane::fuzz::linkProofFuzzBody(data, size), size == 0 ? 0u : data[0] % 3u);
}
