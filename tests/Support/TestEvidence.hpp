#pragma once

// Where a failing test leaves what explains its failure (a screenshot, a trace, a transcript):
// <build>/Testing/evidence, beside ctest's own logs, under the running test's name and the
// process id, so parallel and repeated runs never overwrite each other. Test programs only.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>

namespace morlane::testing {

// The path for one piece of evidence of the running test: `<folder>/<Suite.Test>-<pid>-<what>`
// (the folder made). Parameterised names keep their '/' out of the file name.
inline std::filesystem::path evidencePath(const std::string& what) {
    const std::filesystem::path folder = std::filesystem::path(MORLANE_BINARY_DIR) / "Testing" / "evidence";
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    std::string test = "test";
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
        test = std::string(info->test_suite_name()) + "." + info->name();
    }
    for (char& c : test) {
        if (c == '/') c = '_';
    }
    return folder / (test + "-" + std::to_string(::getpid()) + "-" + what);
}

// Keeps a copy of `file` as evidence and says where on standard error; the copy's path, or empty
// when there was nothing to copy.
inline std::filesystem::path keepEvidence(const std::filesystem::path& file, const std::string& what) {
    const auto kept = evidencePath(what);
    std::error_code failed;
    std::filesystem::copy_file(file, kept, std::filesystem::copy_options::overwrite_existing, failed);
    if (failed) return {};
    std::cerr << "evidence kept: " << kept.string() << "\n";
    return kept;
}

// Writes `text` as evidence and says where on standard error; the file's path.
inline std::filesystem::path writeEvidence(const std::string& text, const std::string& what) {
    const auto kept = evidencePath(what);
    std::ofstream(kept) << text;
    std::cerr << "evidence kept: " << kept.string() << "\n";
    return kept;
}

}  // namespace morlane::testing
