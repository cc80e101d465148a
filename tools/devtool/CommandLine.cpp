/*
 * Turns a command's words into options and operands as its CommandSpec allows, and writes the
 * usage text and error lines from that same spec. parse walks the words once from left to right,
 * looks options up with find and fills a ParsedArguments; required options and operand counts are
 * checked after the walk. It doesn't judge what a value says, so a caller checks that itself, for
 * instance with parseNumber or parsePictureSize. When parse returns nullopt the text is already
 * printed and status is set, so the caller only has to return it.
 */
#include "tools/devtool/CommandLine.hpp"

#include <algorithm>
#include <ostream>

namespace morlane::devtool {

bool ParsedArguments::has(std::string_view name) const { return options_.find(name) != options_.end(); }

// A flag is stored with an empty string as its value, so a flag that was given yields "" here and
// not nullopt.
std::optional<std::string> ParsedArguments::value(std::string_view name) const {
    const auto found = options_.find(name);
    if (found == options_.end() || found->second.empty()) return std::nullopt;
    return found->second.back();
}

const std::vector<std::string>& ParsedArguments::values(std::string_view name) const {
    // Static, so the reference returned for an absent option stays valid after the call.
    static const std::vector<std::string> none;
    const auto found = options_.find(name);
    return found == options_.end() ? none : found->second;
}

bool isHelpWord(std::string_view word) { return word == "--help" || word == "-h"; }

std::optional<int> parseNumber(std::string_view text, int low, int high) {
    // Nine digits make at most 999999999, which fits a 32-bit int, so the sum below can't
    // overflow. Leading zeros count towards the nine.
    if (text.empty() || text.size() > 9) return std::nullopt;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v < low || v > high) return std::nullopt;
    return v;
}

std::optional<std::pair<int, int>> parsePictureSize(std::string_view text) {
    // Splits at the first 'x'. In "64x64x2" the height part is "64x2", which parseNumber refuses.
    const auto x = text.find('x');
    if (x == std::string_view::npos) return std::nullopt;
    const auto w = parseNumber(text.substr(0, x), 16, 4096);
    const auto h = parseNumber(text.substr(x + 1), 16, 4096);
    if (!w || !h || *w % 2 || *h % 2) return std::nullopt;
    return std::pair(*w, *h);
}

// The match is exact, with no abbreviations. The pointer leads into spec_ and is valid only as
// long as this object.
const OptionSpec* CommandLine::find(std::string_view name) const {
    const auto found =
        std::find_if(spec_.options.begin(), spec_.options.end(), [&](const OptionSpec& o) { return o.name == name; });
    return found == spec_.options.end() ? nullptr : &*found;
}

void CommandLine::printUsage(std::ostream& stream) const {
    stream << "usage: " << spec_.command;
    for (const auto& o : spec_.options) {
        // An optional option prints as "[--display :N]", a required one without brackets; "..."
        // follows a repeatable one.
        stream << ' ' << (o.required ? "" : "[") << o.name;
        if (!o.placeholder.empty()) stream << ' ' << o.placeholder;
        stream << (o.required ? "" : "]") << (o.repeatable ? "..." : "");
    }
    if (!spec_.operands.empty()) {
        stream << ' ' << (spec_.minOperands == 0 ? "[" : "") << spec_.operands << (spec_.minOperands == 0 ? "]" : "");
    }
    stream << "\n  " << spec_.summary << "\n";
    std::vector<std::pair<std::string, std::string_view>> rows;
    for (const auto& o : spec_.options) {
        std::string left(o.name);
        if (!o.placeholder.empty()) left += ' ' + std::string(o.placeholder);
        rows.emplace_back(std::move(left), o.help);
    }
    // parse handles help before it consults the spec, so the options don't list it and its row is
    // added here.
    rows.emplace_back("-h, --help", "print this help and exit");
    std::size_t width = 0;
    for (const auto& row : rows) width = std::max(width, row.first.size());
    stream << "options:\n";
    for (auto& [left, help] : rows) {
        left.resize(width, ' ');
        stream << "  " << left << "  " << help << "\n";
    }
    if (!spec_.details.empty()) stream << spec_.details << (spec_.details.back() == '\n' ? "" : "\n");
}

int CommandLine::usageError(std::ostream& err, std::string_view problem) const {
    err << spec_.command << ": " << problem << "\n";
    printUsage(err);
    return exitUsage;
}

int CommandLine::failure(std::ostream& err, std::string_view problem) const {
    err << spec_.command << ": " << problem << "\n";
    return exitFailure;
}

std::optional<ParsedArguments> CommandLine::parse(std::span<const std::string> arguments, std::ostream& out,
                                                  std::ostream& err, int& status) const {
    ParsedArguments parsed;
    auto fail = [&](std::string_view problem) -> std::optional<ParsedArguments> {
        status = usageError(err, problem);
        return std::nullopt;
    };
    bool optionsEnded = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& word = arguments[i];
        // A missing required option or operand is noticed only after the loop, so help works
        // without them.
        if (!optionsEnded && isHelpWord(word)) {
            printUsage(out);
            out.flush();
            status = out ? exitSuccess : exitFailure;
            return std::nullopt;
        }
        if (!optionsEnded && word == "--") {
            optionsEnded = true;
            continue;
        }
        // A lone "-" and an empty word count as operands. The size test also guards word[0].
        if (optionsEnded || word.size() < 2 || word[0] != '-') {
            parsed.operands_.push_back(word);
            continue;
        }
        const auto equals = word.find('=');
        // Without '=' the position is npos and substr takes the whole word.
        const std::string name = word.substr(0, equals);
        const OptionSpec* option = find(name);
        if (!option) return fail("unknown option " + name);
        std::string value;
        if (option->placeholder.empty()) {
            if (equals != std::string::npos) return fail(name + " takes no value");
        } else if (equals != std::string::npos) {
            value = word.substr(equals + 1);
        } else if (i + 1 < arguments.size()) {
            // The next word is taken as it stands, even if it starts with '-', and the increment
            // keeps the loop from reading it again.
            value = arguments[++i];
        } else {
            return fail(name + " needs a value (" + std::string(option->placeholder) + ")");
        }
        // The first use creates an empty slot. Flags push an empty string too, so a repeated flag
        // is caught just like a repeated value.
        auto& slot = parsed.options_[name];
        if (!slot.empty() && !option->repeatable) return fail(name + " given twice");
        slot.push_back(std::move(value));
    }
    for (const auto& o : spec_.options) {
        if (o.required && !parsed.has(o.name)) return fail("missing " + std::string(o.name));
    }
    if (parsed.operands_.size() < spec_.minOperands) return fail("missing " + std::string(spec_.operands));
    if (parsed.operands_.size() > spec_.maxOperands) {
        // With maxOperands 1 and the operands "panel facts", index 1 names "facts", the first one
        // too many.
        return fail("unexpected argument " + parsed.operands_[spec_.maxOperands]);
    }
    status = exitSuccess;
    return parsed;
}

}  // namespace morlane::devtool
