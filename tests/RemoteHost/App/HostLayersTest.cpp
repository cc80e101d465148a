// The layers of docs/architecture.md, read from the source tree: every quoted #include of the
// libraries runs downward, and no two units include each other.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

namespace fs = std::filesystem;

// What each top-level folder may include besides itself (the libraries' link order).
const std::map<std::string, std::set<std::string>> kLibraryReach = {
    {"Foundation", {}},
    {"Platform", {"Foundation"}},
    {"RemoteShared", {"Foundation", "Platform"}},
    {"RemoteWatchdog", {"Foundation"}},
    {"RemoteHost", {"Foundation", "Platform", "RemoteShared", "RemoteWatchdog"}},
};

// RemoteHost's folders from the top down: a folder includes only folders of later groups, never
// one of its own group. Capture sits alone at the bottom because the curtain checks captured
// frames against its own look (Curtain includes Capture/CurtainVerification).
const std::vector<std::vector<std::string>> kHostOrder = {
    {"App"},
    {"Browser", "Guest"},
    {"Views"},
    {"Model"},
    {"AgentBridge", "Away", "BigText", "Curtain", "Diagnostics", "Focus", "Input", "Media", "Transfer", "Vitals",
     "Wake"},
    {"Capture"},
};

struct Include {
    std::string file;    // from the source root, e.g. "RemoteHost/Model/LinuxCouchDesk.cpp"
    int line = 0;
    std::string target;  // as written, e.g. "RemoteHost/Views/CouchPanel.hpp"
};

// The `index`th folder (or file) name of a path written with slashes.
std::string pathPart(const std::string& path, std::size_t index) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < index; ++i) {
        start = path.find('/', start);
        if (start == std::string::npos) return {};
        ++start;
    }
    return path.substr(start, path.find('/', start) - start);
}

// Every quoted include of the libraries' sources and headers.
std::vector<Include> libraryIncludes(const fs::path& root) {
    static const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
    std::vector<Include> out;
    for (const auto& [library, reach] : kLibraryReach) {
        std::size_t files = 0;
        for (const auto& entry : fs::recursive_directory_iterator(root / library)) {
            const auto extension = entry.path().extension();
            if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".hpp" && extension != ".h")) continue;
            ++files;
            std::ifstream in(entry.path());
            std::string text;
            std::smatch match;
            for (int number = 1; std::getline(in, text); ++number) {
                if (std::regex_search(text, match, include))
                    out.push_back({fs::relative(entry.path(), root).generic_string(), number, match[1]});
            }
        }
        EXPECT_GT(files, 0u) << "no sources under " << (root / library);
    }
    return out;
}

int hostGroup(const std::string& folder) {
    for (std::size_t g = 0; g < kHostOrder.size(); ++g) {
        if (std::ranges::find(kHostOrder[g], folder) != kHostOrder[g].end()) return static_cast<int>(g);
    }
    return -1;
}

// Why the include breaks the layers; empty when it runs downward.
std::string violation(const Include& include) {
    const std::string from = pathPart(include.file, 0);
    const std::string to = pathPart(include.target, 0);
    if (!kLibraryReach.contains(to)) return "outside the libraries";
    if (from != to) return kLibraryReach.at(from).contains(to) ? std::string() : from + " may not include " + to;
    if (from != "RemoteHost") return {};
    const std::string a = pathPart(include.file, 1);
    const std::string b = pathPart(include.target, 1);
    if (a == b) return {};
    const int ga = hostGroup(a);
    const int gb = hostGroup(b);
    if (ga < 0 || gb < 0) return "RemoteHost/" + (ga < 0 ? a : b) + " has no place in the folder order";
    if (gb == ga) return "RemoteHost/" + a + " and RemoteHost/" + b + " are side by side and may not include each other";
    if (gb < ga) return "RemoteHost/" + a + " lies below RemoteHost/" + b;
    return {};
}

TEST(HostLayers, EveryIncludeRunsDownTheLibrariesAndTheHostFolders) {
    const auto includes = libraryIncludes(MORLANE_SOURCE_DIR);
    ASSERT_FALSE(includes.empty());
    std::string upward;
    for (const auto& include : includes) {
        if (const auto why = violation(include); !why.empty())
            upward += include.file + ":" + std::to_string(include.line) + " includes " + include.target + " (" + why + ")\n";
    }
    EXPECT_EQ(upward, "") << "includes against the layers of docs/architecture.md";
}

std::string unitOf(const std::string& path) { return fs::path(path).replace_extension().generic_string(); }

TEST(HostLayers, NoTwoFilesIncludeEachOther) {
    // A .cpp and its .hpp are one unit: A.* includes B.* and B.* includes A.* is a circle.
    std::map<std::string, std::map<std::string, Include>> edges;
    for (const auto& include : libraryIncludes(MORLANE_SOURCE_DIR)) {
        const std::string from = unitOf(include.file);
        const std::string to = unitOf(include.target);
        if (from != to) edges[from].try_emplace(to, include);
    }
    std::string circles;
    for (const auto& [a, targets] : edges) {
        for (const auto& [b, there] : targets) {
            if (!(a < b) || !edges.contains(b) || !edges.at(b).contains(a)) continue;
            const Include& back = edges.at(b).at(a);
            circles += a + " <-> " + b + ": " + there.file + ":" + std::to_string(there.line) + " includes " +
                       there.target + ", " + back.file + ":" + std::to_string(back.line) + " includes " + back.target +
                       "\n";
        }
    }
    EXPECT_EQ(circles, "") << "units that include each other";
}

}  // namespace
}  // namespace morlane
