#pragma once

// The committed seed corpora of the libFuzzer harnesses (bench/fuzz/corpus/<target>/), shared
// with the unit tests that run each harness body. The tests build their seeds from their own
// tables; with MORLANE_WRITE_FUZZ_CORPUS=<folder> in the environment they also write them out
// (bench/fuzz/write-corpus.sh), and the harnesses without seed tables read the committed files.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/Bytes.hpp"

namespace morlane::test {

// Writes one seed to <MORLANE_WRITE_FUZZ_CORPUS>/<target>/<name>; does nothing without it.
inline void exportFuzzSeed(std::string_view target, const std::string& name, ByteView seed) {
    const char* root = std::getenv("MORLANE_WRITE_FUZZ_CORPUS");
    if (root == nullptr || *root == '\0') return;
    const std::filesystem::path folder = std::filesystem::path(root) / target;
    std::filesystem::create_directories(folder);
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
}

inline void exportFuzzSeed(std::string_view target, const std::string& name, std::string_view seed) {
    exportFuzzSeed(target, name, ByteView(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()));
}

// A selector byte in front of a seed, as the selector-driven harnesses read it.
inline Bytes selected(std::uint8_t selector, ByteView input) {
    Bytes bytes(input.size() + 1, selector);
    std::copy(input.begin(), input.end(), bytes.begin() + 1);
    return bytes;
}

inline Bytes selected(std::uint8_t selector, std::string_view input) { return selected(selector, asBytes(input)); }

// The committed seeds of a target, in file-name order.
inline std::vector<Bytes> committedFuzzCorpus(std::string_view target) {
    const std::filesystem::path folder = std::filesystem::path(MORLANE_SOURCE_DIR) / "bench/fuzz/corpus" / target;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<Bytes> seeds;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return seeds;
}

// Visits each seed, its truncations (at most 64, evenly spread) and `changes` copies with one to
// four bytes replaced (zero bytes, JSON punctuation or any byte), from a fixed random seed. The
// first `keep` bytes (a selector) stay as they are; a seed no longer than that is visited whole
// only. Stops at the first fatal failure a visit records.
template <class Visit>
void forSeedsAndMutations(const std::vector<Bytes>& seeds, std::size_t keep, int changes, Visit&& visit) {
    std::mt19937 random(20261214);
    const auto failed = [] { return ::testing::Test::HasFatalFailure(); };
    for (const Bytes& seed : seeds) {
        visit(seed);
        for (std::size_t n = keep; n < seed.size() && !failed(); n += 1 + seed.size() / 64) {
            visit(Bytes(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(n)));
        }
        if (seed.size() <= keep) continue;
        for (int m = 0; m < changes && !failed(); ++m) {
            Bytes changed = seed;
            const int edits = 1 + static_cast<int>(random() % 4);
            for (int e = 0; e < edits; ++e) {
                const auto at = keep + random() % (changed.size() - keep);
                const auto pick = random() % 3;
                changed[at] = static_cast<std::uint8_t>(pick == 0 ? 0 : pick == 1 ? "{}[]\":,0-e"[random() % 11] : random());
            }
            visit(changed);
        }
        if (failed()) return;
    }
}

}  // namespace morlane::test
