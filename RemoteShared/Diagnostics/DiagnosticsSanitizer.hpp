#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace morlane {

// Scrubs free text before it reaches the event log or a diagnostics report: URLs, e-mail
// addresses, UUIDs, IP addresses, host names, token-like runs and user folder names are
// replaced by fixed placeholders, line feeds become spaces and the text is cut to a
// number of user-perceived characters.
//
// The shared rule set is compiled once, on first use (safe from any thread), and used
// through per-call matchers, so clean() may run on any thread at once.
class DiagnosticsSanitizer {
public:
    // The scrubbed, flattened text, at most `limit` characters plus "…" when it was longer.
    static std::string clean(std::string_view text, std::size_t limit);

    // A rule set that treats `homeFolder` as the user's home folder (besides /Users/<name>,
    // /home/<name> and /root). The shared instance uses the process's home folder.
    explicit DiagnosticsSanitizer(std::string_view homeFolder);
    ~DiagnosticsSanitizer();
    DiagnosticsSanitizer(const DiagnosticsSanitizer&) = delete;
    DiagnosticsSanitizer& operator=(const DiagnosticsSanitizer&) = delete;

    std::string cleaned(std::string_view text, std::size_t limit) const;

    static const DiagnosticsSanitizer& shared();

private:
    struct Rule;
    std::vector<std::unique_ptr<Rule>> rules_;
};

}  // namespace morlane
