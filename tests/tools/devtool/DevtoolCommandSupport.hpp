#pragma once

// What the developer command's tests share: the built command, a scratch folder, polling for a
// condition, and the command run with its standard input open to the test.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Foundation/Json.hpp"

namespace morlane::testing {

// The built developer command.
std::string devtool();

// Asks `condition` until it holds or `deadline` has passed (then once more); whether it held.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds deadline = std::chrono::seconds(20));

// A file's whole text; empty when it cannot be read.
std::string readAll(const std::filesystem::path& file);

// How many times `word` stands in `text` (overlaps counted).
std::size_t count(const std::string& text, const std::string& word);

// The JSON lines of a file, passing over lines that are not JSON (a line still being written).
std::vector<Json> jsonLines(const std::filesystem::path& file);

// A folder of the test's own under the build folder, named `name` and the process id; emptied
// when it is made and removed with the object.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& name);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path file(const std::string& name) const { return root_ / name; }

private:
    std::filesystem::path root_;
};

// `morlane-devtool VERB ARGUMENTS` under the shell words `environment`, with its standard input
// open to the test and its standard output and error in `output`.
class DevtoolCommand {
public:
    DevtoolCommand(const std::string& verb, const std::string& environment, const std::string& arguments,
                   std::filesystem::path output);
    ~DevtoolCommand();
    DevtoolCommand(const DevtoolCommand&) = delete;
    DevtoolCommand& operator=(const DevtoolCommand&) = delete;

    bool running() const { return pipe_ != nullptr; }
    // Writes one line to the command's standard input.
    void send(const std::string& line);
    // Closes its standard input and waits for it: its wait status (-1 when it was not running).
    int close();
    std::string output() const { return readAll(output_); }
    bool has(const std::string& fragment) const { return output().find(fragment) != std::string::npos; }

private:
    std::filesystem::path output_;
    FILE* pipe_ = nullptr;
};

}  // namespace morlane::testing
