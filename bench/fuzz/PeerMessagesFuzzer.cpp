// libFuzzer harness: the readers of what the peer sends over the data channels and signalling
// (see PeerMessagesFuzzBody.hpp). Built with -DMORLANE_FUZZ=ON under clang.

#include "bench/fuzz/FuzzDepth.hpp"
#include "bench/fuzz/PeerMessagesFuzzBody.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return morlane::fuzz::finishFuzzInput(morlane::fuzz::peerMessagesFuzzBody(data, size),
                                          size == 0 ? 0u : data[0] % morlane::fuzz::kPeerMessagesFuzzSelectors);
}
