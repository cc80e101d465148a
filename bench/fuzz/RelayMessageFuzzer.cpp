// libFuzzer harness: arbitrary bytes decoded as one received relay message, then encoded and
// decoded again. Built with -DMORLANE_FUZZ=ON under clang.

#include <cstdlib>

#include "bench/fuzz/RelayMessageFuzzBody.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (morlane::fuzz::relayMessageFuzzBody(data, size) == morlane::fuzz::RelayFuzzOutcome::mismatch) {
        std::abort();
    }
    return 0;
}
