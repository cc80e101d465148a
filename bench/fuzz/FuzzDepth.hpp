#pragma once

// Depth counting for the libFuzzer harnesses: with MORLANE_FUZZ_DEPTH set in the environment,
// each harness counts, per selector, the inputs it ran and the inputs its body accepted, and
// prints the table at exit. bench/fuzz/depth.sh replays a corpus this way, so a harness whose
// inputs never get past the front end shows itself. Single-threaded, as libFuzzer calls.

#include <array>
#include <cstdio>
#include <cstdlib>

namespace morlane::fuzz {

class FuzzDepth {
public:
    static void note(unsigned selector, bool accepted) {
        static const bool enabled = start();
        if (!enabled) return;
        auto& row = table()[selector % 256];
        ++row.total;
        if (accepted) ++row.accepted;
    }

private:
    struct Row {
        unsigned long total = 0;
        unsigned long accepted = 0;
    };

    static std::array<Row, 256>& table() {
        static std::array<Row, 256> rows{};
        return rows;
    }

    static bool start() {
        if (std::getenv("MORLANE_FUZZ_DEPTH") == nullptr) return false;
        std::atexit([] {
            for (unsigned s = 0; s < 256; ++s) {
                const Row& row = table()[s];
                if (row.total > 0) std::printf("selector %3u  accepted %8lu of %8lu\n", s, row.accepted, row.total);
            }
            std::fflush(stdout);
        });
        return true;
    }
};

}  // namespace morlane::fuzz

namespace morlane::fuzz {

// The end of every harness call: a mismatch is a fault (abort, so libFuzzer keeps the input);
// otherwise the outcome is counted under `selector`.
template <class Outcome>
int finishFuzzInput(Outcome outcome, unsigned selector) {
    if (outcome == Outcome::mismatch) std::abort();
    FuzzDepth::note(selector, outcome == Outcome::accepted);
    return 0;
}

}  // namespace morlane::fuzz
