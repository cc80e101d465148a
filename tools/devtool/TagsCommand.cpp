/*
 * Splits an Annex-B file into access units and prints one JSON line for each. runTagsCommand loads
 * the whole file into memory, and units lists the start codes in it. One pass over that list then
 * asks opensAccessUnit where a new access unit begins, while isSlice keeps the sawSlice flag that
 * this decision depends on. Each range between two neighbouring beginnings goes to
 * H26xVideoMarker::read, whose result or absence fills the line.
 */
#include "tools/devtool/TagsCommand.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <iterator>
#include <string>
#include <vector>

#include "Foundation/Json.hpp"
#include "RemoteShared/Video/H26xVideoMarker.hpp"
#include "tools/devtool/CommandLine.hpp"

namespace morlane {

namespace {

bool endsWith(const std::string& s, const std::string& suffix) {
    // The size test must come first: the subtraction is unsigned and would wrap for a name shorter
    // than the suffix.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

struct Unit {
    std::size_t start;  // of its start code
    std::size_t header;  // first byte after the start code
};

// NAL unit positions of an Annex-B stream.
std::vector<Unit> units(const Bytes& d) {
    std::vector<Unit> out;
    // Written as i + 2 < size, not i < size - 2, which would wrap for fewer than two bytes.
    for (std::size_t i = 0; i + 2 < d.size();) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            // A zero just before the three-byte code belongs to it, as in the four-byte form. For
            // 00 00 00 01 67 the match is at i = 1, so start is 0 and header is 4.
            const std::size_t start = i > 0 && d[i - 1] == 0 ? i - 1 : i;
            out.push_back({start, i + 3});
            i += 3;
        } else {
            ++i;
        }
    }
    return out;
}

// Whether the unit at `u` opens a new access unit, given whether a picture's slices have
// been seen since the last one opened.
bool opensAccessUnit(const Bytes& d, const Unit& u, bool hevc, bool sawSlice) {
    // A start code at the very end of the data has no header byte to read.
    if (u.header >= d.size()) return false;
    if (!hevc) {
        const int type = d[u.header] & 0x1F;
        // A delimiter (9) opens an access unit unconditionally. SEI and parameter sets (6, 7, 8)
        // do so only after a slice, so that they stay with the picture they precede.
        if (type == 9 || ((type == 6 || type == 7 || type == 8) && sawSlice)) return true;
        const bool slice = type == 1 || type == 5;
        // The slice header starts with first_mb_in_slice in Exp-Golomb code, where a leading 1 bit
        // means 0. A set top bit is therefore the first slice of a new picture; later slices of
        // the same picture have it clear.
        return slice && sawSlice && u.header + 1 < d.size() && (d[u.header + 1] & 0x80) != 0;
    }
    if (u.header + 1 >= d.size()) return false;
    const int type = (d[u.header] >> 1) & 0x3F;
    // The same rule with HEVC numbers: 35 is the delimiter, 32 to 34 are parameter sets and 39 is
    // the prefix SEI.
    if (type == 35 || ((type == 32 || type == 33 || type == 34 || type == 39) && sawSlice)) return true;
    const bool slice = type <= 31;
    // The HEVC header takes two bytes, so the flag for the first slice segment of a picture is the
    // top bit of the third.
    return slice && sawSlice && u.header + 2 < d.size() && (d[u.header + 2] & 0x80) != 0;
}

bool isSlice(const Bytes& d, const Unit& u, bool hevc) {
    if (u.header >= d.size()) return false;
    if (!hevc) {
        const int type = d[u.header] & 0x1F;
        // Types 2 to 4 are data partitions of a slice and count as picture data too.
        return type >= 1 && type <= 5;
    }
    return ((d[u.header] >> 1) & 0x3F) <= 31;
}

const devtool::CommandLine& tagsCommandLine() {
    static const devtool::CommandLine line({
        .command = "morlane-devtool tags",
        .summary = "Prints the frame tag of every access unit of an Annex-B stream as JSON lines.",
        .options =
            {
                {"--hevc", "", "read FILE as HEVC"},
                {"--h264", "", "read FILE as H.264"},
            },
        .operands = "FILE",
        .minOperands = 1,
        .maxOperands = 1,
        .details = "Without --hevc or --h264 the codec follows the name: .hevc, .h265 and .265 mean HEVC.\n"
                   "Exit status 1 when FILE cannot be read or holds no access unit.",
    });
    return line;
}

}  // namespace

int runTagsCommand(std::span<const std::string> arguments, std::ostream& out, std::ostream& err) {
    const devtool::CommandLine& line = tagsCommandLine();
    int status = devtool::exitSuccess;
    const auto parsed = line.parse(arguments, out, err, status);
    if (!parsed) return status;
    if (parsed->has("--hevc") && parsed->has("--h264")) return line.usageError(err, "--hevc and --h264 exclude each other");
    const std::string& path = parsed->operands().front();
    const bool hevc = parsed->has("--hevc") ||
                      (!parsed->has("--h264") && (endsWith(path, ".hevc") || endsWith(path, ".h265") || endsWith(path, ".265")));

    std::error_code error;
    if (std::filesystem::is_directory(path, error)) return line.failure(err, path + " is a directory");
    std::ifstream file(path, std::ios::binary);
    if (!file) return line.failure(err, "cannot read " + path + ": " + std::strerror(errno));
    Bytes data;
    // The last, partial read sets the fail state but still has a byte count, so the loop appends
    // it before it stops.
    char buffer[1 << 16];
    while (file.read(buffer, sizeof buffer) || file.gcount() > 0) data.insert(data.end(), buffer, buffer + file.gcount());
    if (file.bad()) return line.failure(err, "cannot read " + path + ": " + std::strerror(errno));
    if (data.empty()) return line.failure(err, path + " is empty");

    const auto nal = units(data);
    if (nal.empty()) return line.failure(err, path + " is not an Annex-B stream (no start code)");
    std::vector<std::size_t> starts;
    bool sawSlice = false;
    for (const Unit& u : nal) {
        // The first unit opens an access unit whatever its type, so bytes before the first start
        // code are in no range.
        if (starts.empty() || opensAccessUnit(data, u, hevc, sawSlice)) {
            starts.push_back(u.start);
            sawSlice = false;
        }
        // This follows the reset, because a slice that opens an access unit must also count as
        // seen in it. H.264 types 7, 8, 5, then 1 with its top bit set give two beginnings: at the
        // 7 and at the 1.
        sawSlice = sawSlice || isSlice(data, u, hevc);
    }
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : data.size();
        // A view into data, not a copy. It includes the start code, and the last one runs to the
        // end of the file.
        const ByteView au(data.data() + starts[k], end - starts[k]);
        Json entry = Json::object();
        entry["index"] = k;
        entry["bytes"] = au.size();
        if (const auto tag = H26xVideoMarker::read(au, hevc)) {
            entry["tag"] = tag->toJson();
        } else {
            entry["error"] = "no valid frame tag";
        }
        out << writeJson(entry, JsonForm::log) << "\n";
    }
    // Flushed before the test, so that an error in writing buffered lines still changes the exit
    // status.
    out.flush();
    if (!out) return line.failure(err, std::string("cannot write the output: ") + std::strerror(errno));
    return devtool::exitSuccess;
}

}  // namespace morlane
