/*
 * Turns a decoder's level into macroblock limits and shrinks a picture size until it fits them.
 * receivingLimit reads the level from an SDP answer: it finds the first video section, takes its
 * first payload type and looks up that type's codec and format parameters, then builds the budget
 * directly for H.265 or through level() for H.264. fitted() then applies such a budget to a width,
 * height and frame rate. Nothing here keeps state between calls.
 */
#include "RemoteShared/Media/H264FrameBudget.hpp"

namespace morlane {

H264FrameBudget H264FrameBudget::level(std::uint8_t levelIdc) {
    struct Row {
        std::uint8_t level;
        std::int64_t maxFS;
        std::int64_t maxMBPS;
    };
    static constexpr Row rows[] = {{10, 99, 1485},      {11, 396, 3000},     {12, 396, 6000},
                                   {13, 396, 11880},    {20, 396, 11880},    {21, 792, 19800},
                                   {22, 1620, 20250},   {30, 1620, 40500},   {31, 3600, 108000},
                                   {32, 5120, 216000},  {40, 8192, 245760},  {41, 8192, 245760},
                                   {42, 8704, 522240},  {50, 22080, 589824}, {51, 36864, 983040},
                                   {52, 36864, 2073600}};
    for (const auto& r : rows) {
        if (r.level == levelIdc) return {r.maxFS, r.maxMBPS, 4096};
    }
    // A level that is not in the table gets the same numbers as row 31, so callers always receive
    // a usable budget.
    return {3600, 108000, 4096};
}

}  // namespace morlane

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "RemoteShared/Video/OwnedHEVCConfiguration.hpp"

namespace morlane {

namespace {

// Rounds each side up, since a partly covered macroblock costs a whole one: 1920x1080 is 120 x 68
// = 8160.
std::int64_t macroblocks(std::int64_t w, std::int64_t h) { return ((w + 15) / 16) * ((h + 15) / 16); }

int evenAtLeastTwo(std::int64_t v) {
    if (v < 3) return 2;
    return static_cast<int>(v - (v % 2));
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s, bool newlines) {
    auto blank = [&](char c) { return newlines ? isSpace(c) : (c == ' ' || c == '\t'); };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Drops empty pieces, so doubled separators do not shift later fields. The pieces are views into
// the caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= s.size()) {
        const auto end = s.find(separator, start);
        const auto piece = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!piece.empty()) pieces.push_back(piece);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return pieces;
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is required: tolower is undefined for negative char values other
    // than EOF.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

std::optional<std::uint32_t> parseHexDigits(std::string_view text) {
    // Eight digits fill 32 bits exactly, so this length check is what keeps the loop from
    // overflowing.
    if (text.empty() || text.size() > 8) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        std::uint32_t digit;
        if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<std::uint32_t>(c - 'A' + 10);
        else return std::nullopt;
        value = value * 16 + digit;
    }
    return value;
}

std::pair<int, int> H264FrameBudget::fitted(int width, int height, int fps) const {
    if (width < 2 || width > 16384 || height < 2 || height > 16384 || fps < 1) return {2, 2};
    // The tighter of the two limits wins: at 60 fps level 3.1 allows min(108000 / 60, 3600) = 1800
    // macroblocks. An fps above the macroblock rate gives 0 here, and the result ends up as 2x2.
    const std::int64_t budget = std::min(macroblocksPerSecond / fps, frameMacroblocks);
    const double edgeScale = static_cast<double>(maximumEdge) / std::max(width, height);
    // Area grows with the square of the side, hence the root. The scale is capped at 1, so a
    // picture is never enlarged.
    const double areaScale = std::sqrt(static_cast<double>(budget) / static_cast<double>(macroblocks(width, height)));
    const double scale = edgeScale < 1 ? std::min(areaScale, edgeScale) : std::min(areaScale, 1.0);
    int w = evenAtLeastTwo(static_cast<std::int64_t>(scale * width));
    int h = evenAtLeastTwo(static_cast<std::int64_t>(scale * height));
    // Rounding up to whole macroblocks can still exceed the budget after scaling. 1920x1080 with a
    // budget of 1800 starts at 900x506, which is 57 x 32 = 1824, and ends at 896x504, which is 56
    // x 32 = 1792. The height is recomputed from the original shape each time so that rounding
    // errors do not add up.
    while (macroblocks(w, h) > budget && w > 2 && h > 2) {
        w -= 2;
        h = evenAtLeastTwo(static_cast<std::int64_t>(height) * w / width);
    }
    return {w, h};
}

std::optional<H264FrameBudget> H264FrameBudget::receivingLimit(std::string_view sdp) {
    std::vector<std::string_view> lines;
    {
        std::size_t start = 0;
        while (start <= sdp.size()) {
            // Splitting at either character turns CRLF into an extra empty line, which matches no
            // prefix below.
            auto end = sdp.find_first_of("\r\n", start);
            lines.push_back(trim(sdp.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start),
                                 true));
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
    }
    std::size_t first = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (startsWith(lines[i], "m=video ")) {
            first = i;
            break;
        }
    }
    if (first == lines.size()) return std::nullopt;
    // The section ends at the next m= line, so attributes of other media with the same payload
    // number are not picked up.
    std::size_t last = first + 1;
    while (last < lines.size() && !startsWith(lines[last], "m=")) ++last;
    const auto pieces = split(lines[first], ' ');
    if (pieces.size() < 4) return std::nullopt;
    // In "m=video 9 UDP/TLS/RTP/SAVPF 96 97" the fourth field, 96, is the first payload type
    // listed.
    const std::string pt(pieces[3]);

    auto formatLine = [&]() -> std::string_view {
        const std::string prefix = "a=fmtp:" + pt + " ";
        for (std::size_t i = first + 1; i < last; ++i) {
            if (startsWith(lines[i], prefix)) return lines[i];
        }
        return {};
    };
    auto maps = [&](const std::string& codec) {
        // The prefix is lower case because the line is lowered before comparing, which makes codec
        // names match in either case. The closing slash stops a longer name from matching.
        const std::string prefix = "a=rtpmap:" + pt + " " + codec + "/";
        for (std::size_t i = first + 1; i < last; ++i) {
            if (startsWith(lower(lines[i]), prefix)) return true;
        }
        return false;
    };

    if (maps("h265")) {
        const auto line = formatLine();
        const auto space = line.find(' ');
        const auto text = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
        std::map<std::string, std::string> parameters;
        for (auto piece : split(text, ';')) {
            const auto eq = piece.find('=');
            std::vector<std::string_view> parts;
            if (eq == std::string_view::npos) {
                parts.push_back(piece);
            } else {
                if (eq > 0) parts.push_back(piece.substr(0, eq));
                if (eq + 1 < piece.size()) parts.push_back(piece.substr(eq + 1));
            }
            // Only pieces with both a name and a value are kept; when a name repeats, the last
            // value wins.
            if (parts.size() != 2) continue;
            parameters[std::string(trim(parts[0], false))] = std::string(trim(parts[1], false));
        }
        const auto configuration = OwnedHEVCConfiguration::fromParameters(parameters);
        if (!configuration) return std::nullopt;
        const int levelId = configuration->level();
        std::int64_t maxLumaSr = 534773760;
        if (levelId == 120) maxLumaSr = 66846720;
        else if (levelId == 123) maxLumaSr = 133693440;
        else if (levelId == 150) maxLumaSr = 267386880;
        // Luma samples divided by 256 give 16x16 macroblocks: 66846720 becomes 261120 per second,
        // which is 30 frames of 8704.
        return H264FrameBudget{levelId < 150 ? 8704 : 34816, maxLumaSr / 256, 4096};
    }
    if (maps("h264")) {
        int levelIdc = 31;
        for (auto piece : split(formatLine(), ';')) {
            piece = trim(piece, true);
            // Searches inside the piece because the first one still carries the "a=fmtp:96 " lead.
            // The 17 below is the length of this key.
            const auto at = piece.find("profile-level-id=");
            if (at == std::string_view::npos) continue;
            const auto value = piece.substr(at + 17);
            if (value.size() == 6) {
                // The last two of the six digits are the level: 42e01f ends in 1f, which is 31. A
                // malformed value leaves the default of 31, and the search stops either way.
                if (auto parsed = parseHexDigits(value)) levelIdc = static_cast<int>(*parsed & 0xff);
            }
            break;
        }
        return level(static_cast<std::uint8_t>(levelIdc));
    }
    return std::nullopt;
}

}  // namespace morlane
