// ISO 8601 dates with whole seconds in UTC, judged by GNU date.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "Foundation/Iso8601.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// GNU date's reading of a text as seconds since 1970.
std::optional<double> dateSays(const std::string& text) {
    // The text stands in single quotes in a shell command, so it must not contain one. Errors are
    // discarded, since a refusal shows in the exit status.
    FILE* pipe = ::popen(("date -u -d '" + text + "' +%s 2>/dev/null").c_str(), "r");
    if (!pipe) return std::nullopt;
    char line[64] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    // pclose comes first so that the pipe is closed even when nothing was read.
    if (::pclose(pipe) != 0 || !read) return std::nullopt;
    return std::stod(line);
}

TEST(Iso8601, WritesAndReadsWholeSecondsInUtcAsGnuDateDoes) {
    // Fractions round down, also before 1970: -86400.5 becomes -86401, or 1969-12-30T23:59:59Z.
    // 4107542399 is the last second of February 2100, which has no 29th.
    for (const double t : {0.0, 951'782'400.0 /* 2000-02-29 */, 1'700'000'000.0, 1'700'000'000.999, 4'107'542'399.0,
                           -86'400.5}) {
        const auto text = formatIso8601(t);
        ASSERT_TRUE(text) << t;
        SCOPED_TRACE(*text);
        EXPECT_EQ(text->size(), 20u);
        EXPECT_EQ(dateSays(*text), std::floor(t));
        EXPECT_EQ(parseIso8601(*text), std::floor(t));
    }
    // The first three all name 07:08:09 UTC: 09:08:09 less two hours, a fraction that is dropped,
    // and 02:38:09 plus four and a half hours.
    for (const char* text : {"2024-05-06T09:08:09+02:00", "2024-05-06T07:08:09.5Z", "2024-05-06T02:38:09-04:30",
                             "2024-02-29T23:59:59Z"}) {
        SCOPED_TRACE(text);
        const auto ours = parseIso8601(text);
        ASSERT_TRUE(ours);
        EXPECT_EQ(ours, dateSays(text));
    }
    // A leap second, which GNU date refuses, reads as the next second.
    EXPECT_EQ(parseIso8601("2016-12-31T23:59:60Z"), dateSays("2017-01-01T00:00:00Z"));
    EXPECT_EQ(formatIso8601(std::nan("")), std::nullopt);
    EXPECT_EQ(formatIso8601(1e13), std::nullopt);  // past the year 9999
}

TEST(Iso8601, RefusesOtherFormsAndDatesThatDoNotExist) {
    // Each is one step from a valid text, such as a missing zone, a point without digits, hour 24
    // or a 29 February outside a leap year.
    for (const char* text : {"2024-05-06 07:08:09Z", "2024-05-06T07:08:09", "2024-13-06T07:08:09Z", "2024-05-06T07:08:09.Z",
                             "2023-02-29T00:00:00Z", "2024-04-31T00:00:00Z", "2024-05-06T24:00:00Z", "2024-05-06T07:08:09+24:00",
                             "2024-5-06T07:08:09Z", "2024-05-06T07:08:09ZZ", ""}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parseIso8601(text), std::nullopt);
    }
}

}  // namespace
}  // namespace morlane
