// libFuzzer harness: decode -> validate -> encode -> decode of arbitrary bytes as each wire
// record, plus the file-chunk, file-name, display-name and link readers. Built with
// -DMORLANE_FUZZ=ON under clang.

#include "bench/fuzz/RecordsFuzzBody.hpp"
#include "bench/fuzz/FuzzDepth.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return morlane::fuzz::finishFuzzInput(morlane::fuzz::recordsFuzzBody(data, size), size == 0 ? 0u : data[0] % morlane::fuzz::kRecordsFuzzSelectors);
}
