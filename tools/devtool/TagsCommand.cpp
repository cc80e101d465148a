#include "tools/devtool/TagsCommand.hpp"

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "Foundation/Json.hpp"
#include "RemoteShared/Video/H26xVideoMarker.hpp"

namespace morlane {

namespace {

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

struct Unit {
    std::size_t start;  // of its start code
    std::size_t header;  // first byte after the start code
};

// NAL unit positions of an Annex-B stream.
std::vector<Unit> units(const Bytes& d) {
    std::vector<Unit> out;
    for (std::size_t i = 0; i + 2 < d.size();) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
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
    if (u.header >= d.size()) return false;
    if (!hevc) {
        const int type = d[u.header] & 0x1F;
        if (type == 9 || ((type == 6 || type == 7 || type == 8) && sawSlice)) return true;
        const bool slice = type == 1 || type == 5;
        return slice && sawSlice && u.header + 1 < d.size() && (d[u.header + 1] & 0x80) != 0;
    }
    if (u.header + 1 >= d.size()) return false;
    const int type = (d[u.header] >> 1) & 0x3F;
    if (type == 35 || ((type == 32 || type == 33 || type == 34 || type == 39) && sawSlice)) return true;
    const bool slice = type <= 31;
    return slice && sawSlice && u.header + 2 < d.size() && (d[u.header + 2] & 0x80) != 0;
}

bool isSlice(const Bytes& d, const Unit& u, bool hevc) {
    if (u.header >= d.size()) return false;
    if (!hevc) {
        const int type = d[u.header] & 0x1F;
        return type >= 1 && type <= 5;
    }
    return ((d[u.header] >> 1) & 0x3F) <= 31;
}

}  // namespace

int runTagsCommand(int argc, char** argv) {
    std::string path;
    std::optional<bool> hevcFlag;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "tags" && i == 1 && path.empty()) continue;
        if (arg == "--hevc") {
            hevcFlag = true;
        } else if (arg == "--h264") {
            hevcFlag = false;
        } else if (path.empty()) {
            path = arg;
        } else {
            std::cerr << "usage: morlane-devtool tags FILE [--hevc|--h264]\n";
            return 2;
        }
    }
    if (path.empty()) {
        std::cerr << "usage: morlane-devtool tags FILE [--hevc|--h264]\n";
        return 2;
    }
    const bool hevc = hevcFlag.value_or(endsWith(path, ".hevc") || endsWith(path, ".h265") || endsWith(path, ".265"));
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::cerr << "cannot read " << path << "\n";
        return 1;
    }
    const Bytes data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto nal = units(data);
    std::vector<std::size_t> starts;
    bool sawSlice = false;
    for (const Unit& u : nal) {
        if (starts.empty() || opensAccessUnit(data, u, hevc, sawSlice)) {
            starts.push_back(u.start);
            sawSlice = false;
        }
        sawSlice = sawSlice || isSlice(data, u, hevc);
    }
    int tagged = 0;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : data.size();
        const ByteView au(data.data() + starts[k], end - starts[k]);
        Json line = Json::object();
        line["index"] = k;
        line["bytes"] = au.size();
        if (const auto tag = H26xVideoMarker::read(au, hevc)) {
            line["tag"] = tag->toJson();
            ++tagged;
        } else {
            line["error"] = "no valid frame tag";
        }
        std::cout << writeJson(line, JsonForm::log) << "\n";
    }
    return starts.empty() ? 1 : 0;
}

}  // namespace morlane
