// libFuzzer harness: bytes on the development relay's port read as an HTTP request and answered
// (see RelayHttpFuzzBody.hpp). Built with -DMORLANE_FUZZ=ON under clang.

#include "bench/fuzz/FuzzDepth.hpp"
#include "bench/fuzz/RelayHttpFuzzBody.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return morlane::fuzz::finishFuzzInput(morlane::fuzz::relayHttpFuzzBody(data, size), 0);
}
