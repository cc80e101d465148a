// libFuzzer harness: decode -> validate -> encode -> decode of arbitrary bytes as each wire
// record, plus the file-chunk, file-name, display-name and link readers. Built with
// -DMORLANE_FUZZ=ON under clang.

#include <cstdlib>

#include "bench/fuzz/RecordsFuzzBody.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (morlane::fuzz::recordsFuzzBody(data, size) == morlane::fuzz::RecordsFuzzOutcome::mismatch) {
        std::abort();
    }
    return 0;
}
