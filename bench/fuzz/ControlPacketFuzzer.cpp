// libFuzzer harness: decode -> validate -> encode -> decode of arbitrary bytes as a control
// packet. Built with -DMORLANE_FUZZ=ON under clang.

#include "bench/fuzz/ControlPacketFuzzBody.hpp"
#include "bench/fuzz/FuzzDepth.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return morlane::fuzz::finishFuzzInput(morlane::fuzz::controlPacketFuzzBody(data, size), 0);
}
