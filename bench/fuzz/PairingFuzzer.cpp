// libFuzzer harness over the pairing readers of outside input: enrollment bodies, phone names,
// LAN owner responses and frame headers, protected messages, stored keychain items and
// signalling addresses. Built with -DMORLANE_FUZZ=ON under clang.

#include "bench/fuzz/PairingFuzzBody.hpp"
#include "bench/fuzz/FuzzDepth.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return morlane::fuzz::finishFuzzInput(morlane::fuzz::pairingFuzzBody(data, size), size == 0 ? 0u : data[0] % morlane::fuzz::kPairingFuzzSelectors);
}
