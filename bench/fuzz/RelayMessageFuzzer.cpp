// libFuzzer harness: arbitrary bytes decoded as one received relay message, then encoded and
// decoded again. Built with -DMORLANE_FUZZ=ON under clang.

#include "bench/fuzz/RelayMessageFuzzBody.hpp"
#include "bench/fuzz/FuzzDepth.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return morlane::fuzz::finishFuzzInput(morlane::fuzz::relayMessageFuzzBody(data, size), 0);
}
