// libFuzzer harness: probe datagram, its ancillary data and the proof endpoint
// (see LinkProofFuzzBody.hpp). Built with -DMORLANE_FUZZ=ON under clang.

#include <cstdlib>

#include "bench/fuzz/LinkProofFuzzBody.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (morlane::fuzz::linkProofFuzzBody(data, size) == morlane::fuzz::LinkProofFuzzOutcome::mismatch) std::abort();
    return 0;
}
