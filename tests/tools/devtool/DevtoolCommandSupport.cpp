/*
 * Starts the built developer command through a shell with a pipe on its input and its output going
 * to a file, which tests poll while it runs. The constructor starts it, send feeds it and close
 * ends it; each look at the output reads the file afresh.
 */
#include "DevtoolCommandSupport.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace morlane::testing {

std::string devtool() { return std::string(MORLANE_BINARY_DIR) + "/tools/devtool/morlane-devtool"; }

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A condition that came true during the last sleep still counts.
    return condition();
}

std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t count(const std::string& text, const std::string& word) {
    std::size_t n = 0;
    // Moving on by one character, not by the word's length, finds overlaps: "aa" in "aaa" counts
    // 2.
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

std::vector<Json> jsonLines(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<Json> out;
    std::string line;
    while (std::getline(in, line)) {
        try {
            out.push_back(parseJson(line));
        } catch (const std::exception&) {
        }
    }
    return out;
}

ScratchFolder::ScratchFolder(const std::string& name)
    : root_(std::filesystem::path(MORLANE_BINARY_DIR) / "test-scratch" / (name + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
}

ScratchFolder::~ScratchFolder() { std::filesystem::remove_all(root_); }

DevtoolCommand::DevtoolCommand(const std::string& verb, const std::string& environment, const std::string& arguments,
                               std::filesystem::path output)
    : output_(std::move(output)) {
    const std::string command = environment + " " + devtool() + " " + verb + " " + arguments + " >'" + output_.string() + "' 2>&1";
    pipe_ = ::popen(command.c_str(), "w");
}

DevtoolCommand::~DevtoolCommand() { close(); }

void DevtoolCommand::send(const std::string& line) {
    std::fputs((line + "\n").c_str(), pipe_);
    // A pipe stream is buffered, so without the flush the line could stay here until close.
    std::fflush(pipe_);
}

int DevtoolCommand::close() {
    if (!pipe_) return -1;
    // Closing the pipe gives the command end of input, then this blocks until it exits. The status
    // is encoded: exit code 1 comes back as 256.
    const int status = ::pclose(pipe_);
    // Lets the destructor call close again after an explicit close without a second pclose.
    pipe_ = nullptr;
    return status;
}

}  // namespace morlane::testing
