// libFuzzer harness: decode -> validate -> encode -> decode of arbitrary bytes as a control
// packet. Built with -DMORLANE_FUZZ=ON under clang.

#include <cstdlib>

#include "bench/fuzz/ControlPacketFuzzBody.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (morlane::fuzz::controlPacketFuzzBody(data, size) == morlane::fuzz::ControlFuzzOutcome::mismatch) {
        std::abort();
    }
    return 0;
}
