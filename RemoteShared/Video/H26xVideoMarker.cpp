#include "RemoteShared/Video/H26xVideoMarker.hpp"

#include <cstring>
#include <exception>

#include "RemoteShared/Video/H26xAnnexB.hpp"

namespace morlane::H26xVideoMarker {

namespace {

// Writes bytes with emulation prevention: after two zero bytes, a byte 0 to 3 is preceded
// by 0x03.
struct EscapingWriter {
    std::uint8_t* out;
    int zeros = 0;

    void put(std::uint8_t b) {
        if (zeros >= 2 && b <= 3) {
            *out++ = 3;
            zeros = 0;
        }
        *out++ = b;
        zeros = b == 0 ? zeros + 1 : 0;
    }
    void put(const std::uint8_t* bytes, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) put(bytes[i]);
    }
};

// Views of the NAL units of an Annex-B stream, without start codes. Refuses what the
// stream splitter refuses: empty input, more than 16 MiB, no leading start code, an empty unit
// or more than 4096 start codes. Zero bytes are found with memchr, so coded slices are
// skipped at memory speed.
bool splitViews(ByteView d, std::vector<ByteView>& units) {
    const std::size_t n = d.size();
    if (n == 0 || n > 16'777'216) return false;
    const std::uint8_t* p = d.data();
    std::size_t starts[2] = {0, 0};  // (position of the code, first byte of the unit)
    bool open = false;
    std::size_t count = 0;
    std::size_t i = 0;
    while (i + 2 < n) {
        if (p[i] != 0) {
            const void* z = std::memchr(p + i + 1, 0, n - i - 1);
            if (z == nullptr) break;
            i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(z) - p);
            continue;
        }
        std::size_t codeLength = 0;
        if (p[i + 1] == 0 && p[i + 2] == 1) {
            codeLength = 3;
        } else if (p[i + 1] == 0 && p[i + 2] == 0 && i + 3 < n && p[i + 3] == 1) {
            codeLength = 4;
        }
        if (codeLength == 0) {
            ++i;
            continue;
        }
        if (++count > 4096) return false;
        if (!open) {
            if (i != 0) return false;
            open = true;
        } else {
            if (i <= starts[1]) return false;
            units.push_back(d.subspan(starts[1], i - starts[1]));
        }
        starts[0] = i;
        starts[1] = i + codeLength;
        i += codeLength;
    }
    if (!open) return false;
    if (n <= starts[1]) return false;
    units.push_back(d.subspan(starts[1]));
    return true;
}

std::optional<VideoFrameTag> decodeTag(const std::uint8_t* bytes, std::size_t size) {
    try {
        const Json json = parseJson(std::string_view(reinterpret_cast<const char*>(bytes), size));
        VideoFrameTag tag = VideoFrameTag::fromJson(json);
        tag.validate();
        return tag;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<Bytes> append(const VideoFrameTag& tag, ByteView accessUnit, bool hevc) {
    std::string json;
    try {
        tag.validate();
        json = writeJson(tag.toJson());
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (json.size() > maximumJsonBytes || accessUnit.size() > maximumAccessUnitBytes) return std::nullopt;

    const std::size_t size = json.size() + identifier.size();
    std::uint8_t head[8];
    std::size_t headLength = 0;
    head[headLength++] = 5;
    for (std::size_t s = size; ; s -= 255) {
        if (s < 255) {
            head[headLength++] = static_cast<std::uint8_t>(s);
            break;
        }
        head[headLength++] = 0xFF;
    }
    const std::uint8_t tail = 0x80;
    const std::size_t raw = headLength + size + 1;
    // Emulation prevention adds at most one byte per two input bytes.
    const std::size_t bound = 4 + 2 + raw + raw / 2 + 1;

    Bytes out(bound + accessUnit.size());
    std::uint8_t* p = out.data();
    *p++ = 0;
    *p++ = 0;
    *p++ = 0;
    *p++ = 1;
    if (hevc) {
        *p++ = 0x4E;
        *p++ = 0x01;
    } else {
        *p++ = 0x06;
    }
    EscapingWriter w{p};
    w.put(head, headLength);
    w.put(reinterpret_cast<const std::uint8_t*>(identifier.data()), identifier.size());
    w.put(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
    w.put(tail);
    if (!accessUnit.empty()) std::memcpy(w.out, accessUnit.data(), accessUnit.size());
    out.resize(static_cast<std::size_t>(w.out - out.data()) + accessUnit.size());
    return out;
}

std::optional<VideoFrameTag> read(ByteView accessUnit, bool hevc) {
    std::vector<ByteView> units;
    units.reserve(16);
    if (!splitViews(accessUnit, units)) return std::nullopt;

    std::optional<VideoFrameTag> found;
    for (const ByteView unit : units) {
        if (unit.size() > 4096) continue;
        std::size_t header = 0;
        if (!hevc) {
            if (unit.size() <= 1 || (unit[0] & 0x1F) != 6) continue;
            header = 1;
        } else {
            if (unit.size() <= 2 || (unit[0] & 0x7E) != 0x4E) continue;
            header = 2;
        }
        const Bytes rbsp = H26xAnnexB::rbsp(unit.subspan(header));
        const std::size_t n = rbsp.size();
        if (n == 0) continue;

        std::size_t pos = 0;
        int examined = 0;
        while (pos < n) {
            if (rbsp[pos] == 0x80) break;
            if (examined == 32) break;
            ++examined;
            std::size_t type = 0;
            while (pos < n && rbsp[pos] == 0xFF) {
                type += 255;
                ++pos;
            }
            if (pos >= n) return std::nullopt;
            type += rbsp[pos++];
            if (pos >= n) return std::nullopt;
            std::size_t size = 0;
            while (pos < n && rbsp[pos] == 0xFF) {
                size += 255;
                ++pos;
            }
            if (pos >= n) return std::nullopt;
            size += rbsp[pos++];
            if (size > 2048) return std::nullopt;
            const std::size_t start = pos;
            if (start + size > n) return std::nullopt;
            if (type == 5 && size >= 17 &&
                std::memcmp(rbsp.data() + start, identifier.data(), identifier.size()) == 0) {
                if (size > 1040) return std::nullopt;
                if (found) return std::nullopt;
                found = decodeTag(rbsp.data() + start + identifier.size(), size - identifier.size());
                if (!found) return std::nullopt;
            }
            pos = start + size;
        }
    }
    return found;
}

}  // namespace morlane::H26xVideoMarker
