/*
 * Converts between seconds since the epoch and a fixed-layout UTC text. Formatting lets gmtime_r
 * split the whole seconds; parsing checks each field at its fixed position, reads the tail after
 * the seconds, and lets timegm join the fields, from which the offset is then taken. The functions
 * share no state, and input that does not fit gives an empty optional.
 */
#include "Foundation/Iso8601.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <utility>

namespace morlane {

namespace {

bool allDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Expects digits only, so allDigits must come first; there is no overflow check, which fields of
// at most four digits never need.
int number(std::string_view s) {
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

bool leapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leapYear(year) ? 29 : days[month - 1];
}

}  // namespace

std::optional<std::string> formatIso8601(double unixSeconds) {
    if (!std::isfinite(unixSeconds)) return std::nullopt;
    // Rounds towards minus infinity, so -0.5 becomes -1 and prints as 1969-12-31T23:59:59Z.
    const double whole = std::floor(unixSeconds);
    // Years 0000…9999, checked before the conversion to time_t.
    if (whole < -62'167'219'200.0 || whole > 253'402'300'799.0) return std::nullopt;
    const auto t = static_cast<std::time_t>(whole);
    std::tm tm{};
    if (gmtime_r(&t, &tm) == nullptr) return std::nullopt;
    char buffer[80];  // room for any int, which the checked range never reaches
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return std::string(buffer);
}

std::optional<double> parseIso8601(std::string_view s) {
    // The shortest accepted form is 19 characters and a Z; the size is tested first so that the
    // fixed positions exist.
    if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':')
        return std::nullopt;
    const auto part = [&](size_t at, size_t n) { return s.substr(at, n); };
    for (const auto& [at, n] : {std::pair<size_t, size_t>{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}})
        if (!allDigits(part(at, n))) return std::nullopt;
    const int year = number(part(0, 4));
    const int month = number(part(5, 2));
    const int day = number(part(8, 2));
    const int hour = number(part(11, 2));
    const int minute = number(part(14, 2));
    const int second = number(part(17, 2));
    // The month is checked before daysInMonth uses it as an index. Second 60 passes, and timegm
    // carries it into the next minute.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
        second > 60)
        return std::nullopt;
    std::string_view rest = s.substr(19);
    if (!rest.empty() && rest[0] == '.') {
        size_t n = 1;
        while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
        if (n == 1) return std::nullopt;
        rest.remove_prefix(n);
    }
    long offset = 0;
    if (rest == "Z") {
    } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':' && allDigits(rest.substr(1, 2)) &&
               allDigits(rest.substr(4, 2)) && number(rest.substr(1, 2)) <= 23 && number(rest.substr(4, 2)) <= 59) {
        // The offset is how far local time is ahead of UTC, so it is subtracted at the end:
        // 12:00:00+02:00 gives 7200 and ends as 10:00:00Z.
        offset = (number(rest.substr(1, 2)) * 60 + number(rest.substr(4, 2))) * 60;
        if (rest[0] == '-') offset = -offset;
    } else {
        return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return static_cast<double>(timegm(&tm) - offset);
}

}  // namespace morlane
