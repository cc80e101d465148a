// libFuzzer harness: LAN signalling stream read by a host or phone transport
// (see LocalSignalingFuzzBody.hpp). Built with -DMORLANE_FUZZ=ON under clang.

#include "bench/fuzz/LocalSignalingFuzzBody.hpp"
#include "bench/fuzz/FuzzDepth.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    morlane::Log::setSink(std::make_shared<morlane::fuzz::SilentLogSink>());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return morlane::fuzz::finishFuzzInput(morlane::fuzz::localSignalingFuzzBody(data, size), size == 0 ? 0u : data[0] & 3u);
}
