/*
 * Cuts Annex-B streams into units and undoes emulation prevention. split first records where each
 * start code begins and ends, then copies the bytes between neighbours, so its units still hold
 * their emulation bytes until rbsp is run on a payload.
 */
#include "RemoteShared/Video/H26xAnnexB.hpp"

namespace morlane::H26xAnnexB {

std::optional<std::vector<Bytes>> split(ByteView d) {
    const std::size_t n = d.size();
    if (n == 0 || n > 16'777'216) return std::nullopt;
    struct Code {
        std::size_t at;
        std::size_t begin;
    };
    std::vector<Code> codes;
    std::size_t i = 0;
    // The 4-byte form is matched at its first zero, so 00 00 00 01 leaves no stray zero on the
    // unit before; with one zero more, that extra zero stays there.
    while (i + 2 < n) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            codes.push_back({i, i + 3});
            if (codes.size() > 4096) return std::nullopt;
            i += 3;
        } else if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && i + 3 < n && d[i + 3] == 1) {
            codes.push_back({i, i + 4});
            if (codes.size() > 4096) return std::nullopt;
            i += 4;
        } else {
            ++i;
        }
    }
    if (codes.empty() || codes.front().at != 0) return std::nullopt;
    std::vector<Bytes> units;
    units.reserve(codes.size());
    for (std::size_t k = 0; k < codes.size(); ++k) {
        const std::size_t begin = codes[k].begin;
        const std::size_t end = k + 1 < codes.size() ? codes[k + 1].at : n;
        if (end <= begin) return std::nullopt;
        units.emplace_back(d.begin() + static_cast<std::ptrdiff_t>(begin), d.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return units;
}

Bytes rbsp(ByteView payload) {
    Bytes out;
    out.reserve(payload.size());
    int zeros = 0;
    for (std::size_t i = 0; i < payload.size(); ++i) {
        const std::uint8_t b = payload[i];
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            if (i + 1 < payload.size()) {
                // The byte after a removed 3 is copied untested and, if zero, starts a new run: 00
                // 00 03 00 00 03 01 becomes 00 00 00 00 01. A 3 at the very end is just dropped.
                const std::uint8_t next = payload[++i];
                out.push_back(next);
                zeros = next == 0 ? 1 : 0;
            }
            continue;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

}  // namespace morlane::H26xAnnexB
