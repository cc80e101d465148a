// libFuzzer harness over the pairing readers of outside input: enrollment bodies, phone names,
// LAN owner responses and frame headers, protected messages, stored keychain items and
// signalling addresses. Built with -DMORLANE_FUZZ=ON under clang.

#include <cstdlib>

#include "bench/fuzz/PairingFuzzBody.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (morlane::fuzz::pairingFuzzBody(data, size) == morlane::fuzz::PairingFuzzOutcome::mismatch) {
        std::abort();
    }
    return 0;
}
