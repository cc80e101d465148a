#pragma once

// The command-line conventions of the project's tools, in one place:
//   - `--help` or `-h` anywhere prints the usage on standard output; exit status 0;
//   - a usage error (unknown or missing option, bad value, stray operand) prints one line that
//     names the problem, "<command>: <problem>", then the usage, on standard error; status 2;
//   - a failure while doing the work prints one line "<command>: <what failed>"; status 1.
// Options take their value as the next word or after '=' ("--size 64x64", "--size=64x64");
// "--" ends the options. Used on the calling thread only.

#include <iosfwd>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morlane::devtool {

inline constexpr int exitSuccess = 0;
inline constexpr int exitFailure = 1;
inline constexpr int exitUsage = 2;

struct OptionSpec {
    std::string_view name{};         // "--size"
    std::string_view placeholder{};  // "WxH"; empty for a flag that takes no value
    std::string_view help{};         // one line: meaning and accepted range
    bool required = false;
    bool repeatable = false;
};

// What a command accepts. `command` is the full command as typed ("morlane-devtool encode");
// `operands` names the positional arguments in the synopsis ("FILE"), empty when none.
struct CommandSpec {
    std::string_view command{};
    std::string_view summary{};  // one line: what the command does
    std::vector<OptionSpec> options{};
    std::string_view operands{};
    std::size_t minOperands = 0;
    std::size_t maxOperands = 0;
    std::string_view details{};  // more lines after the options; may be empty
};

class ParsedArguments {
public:
    bool has(std::string_view name) const;
    // The value of an option given once (the last one when repeated); nullopt when absent.
    std::optional<std::string> value(std::string_view name) const;
    // Every value of a repeatable option, in order.
    const std::vector<std::string>& values(std::string_view name) const;
    const std::vector<std::string>& operands() const { return operands_; }

private:
    friend class CommandLine;
    std::map<std::string, std::vector<std::string>, std::less<>> options_;
    std::vector<std::string> operands_;
};

class CommandLine {
public:
    explicit CommandLine(CommandSpec spec) : spec_(std::move(spec)) {}

    const CommandSpec& spec() const { return spec_; }

    // Parses `arguments` (the words after the command). On help or a usage error it prints as
    // described above and returns nullopt with `status` set to 0 or 2.
    std::optional<ParsedArguments> parse(std::span<const std::string> arguments, std::ostream& out, std::ostream& err,
                                         int& status) const;

    void printUsage(std::ostream& stream) const;
    // "<command>: <problem>" and the usage on `err`; returns exitUsage.
    int usageError(std::ostream& err, std::string_view problem) const;
    // "<command>: <problem>" on `err`; returns exitFailure.
    int failure(std::ostream& err, std::string_view problem) const;

private:
    const OptionSpec* find(std::string_view name) const;

    CommandSpec spec_;
};

// A whole number in [low, high] written in decimal digits only; nullopt otherwise.
std::optional<int> parseNumber(std::string_view text, int low, int high);

// A "WxH" picture size with even sides of 16…4096 pixels; nullopt otherwise.
std::optional<std::pair<int, int>> parsePictureSize(std::string_view text);

// True for "--help" and "-h".
bool isHelpWord(std::string_view word);

}  // namespace morlane::devtool
