#include "RemoteShared/Video/H26xVideoMarker.hpp"

#include <array>
#include <cstring>
#include <exception>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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
// or more than 4096 start codes. Start codes are found the splitter's way (a 4-byte code where
// three zeros precede the one) but only pairs of zero bytes are examined, and those are found
// 16 bytes at a time, so coded slices are skipped at memory speed.
class StartCodeScanner {
public:
    StartCodeScanner(ByteView d, std::vector<ByteView>& units) : d_(d), p_(d.data()), n_(d.size()), units_(units) {}

    bool run() {
        if (n_ == 0 || n_ > 16'777'216) return false;
        std::size_t k = 0;
#if defined(__x86_64__)
        static const bool avx2 = __builtin_cpu_supports("avx2");
        if (avx2 ? !scanWide(k) : !scanSSE2(k)) return false;
#endif
        for (; k + 1 < n_; ++k) {
            if (p_[k] == 0 && p_[k + 1] == 0 && !candidate(k)) return false;
        }
        if (!open_ || n_ <= unitStart_) return false;
        units_.push_back(d_.subspan(unitStart_));
        return true;
    }

private:
#if defined(__x86_64__)
    // Finds the zero pairs of whole 16-byte blocks; k ends at the first byte not covered.
    bool scanSSE2(std::size_t& k) {
        const std::uint8_t* const p = p_;
        const std::size_t n = n_;
        const __m128i zero = _mm_setzero_si128();
        std::size_t i = k;
        for (; i + 17 <= n; i += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
            auto pairs = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, zero), _mm_cmpeq_epi8(b, zero))));
            while (pairs != 0) {
                const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(pairs));
                pairs &= pairs - 1;
                if (!candidate(at)) return false;
            }
        }
        k = i;
        return true;
    }

    // The same over 32-byte blocks, one load each; a pair that straddles two blocks is
    // carried over from the previous block's last byte.
    __attribute__((target("avx2"))) bool scanWide(std::size_t& k) {
        // Locals, so that the loop keeps its position and pointers in registers.
        const std::uint8_t* const p = p_;
        const std::size_t n = n_;
        const __m256i zero = _mm256_setzero_si256();
        bool lastZero = false;
        std::size_t i = k;
        for (; i + 32 <= n; i += 32) {
            const auto zeros = static_cast<std::uint32_t>(
                _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)), zero)));
            if (zeros == 0) {
                lastZero = false;
                continue;
            }
            if (lastZero && (zeros & 1u) != 0 && !candidate(i - 1)) return false;
            std::uint32_t pairs = zeros & (zeros >> 1);
            while (pairs != 0) {
                const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(pairs));
                pairs &= pairs - 1;
                if (!candidate(at)) return false;
            }
            lastZero = (zeros >> 31) != 0;
        }
        k = i;
        // The scalar tail starts at k and sees the pair that begins at k - 1 too.
        if (lastZero && k < n && p[k] == 0 && !candidate(k - 1)) return false;
        return true;
    }
#endif

    // A pair of zero bytes at `i`: a start code when a 1 follows (after at most one more zero).
    bool candidate(std::size_t i) {
        if (i < next_ || i + 2 >= n_) return true;
        std::size_t length = 0;
        if (p_[i + 2] == 1) {
            length = 3;
        } else if (p_[i + 2] == 0 && i + 3 < n_ && p_[i + 3] == 1) {
            length = 4;
        } else {
            return true;
        }
        if (++count_ > 4096) return false;
        if (!open_) {
            if (i != 0) return false;
            open_ = true;
        } else {
            if (i <= unitStart_) return false;
            units_.push_back(d_.subspan(unitStart_, i - unitStart_));
        }
        unitStart_ = i + length;
        next_ = unitStart_;
        return true;
    }

    ByteView d_;
    const std::uint8_t* p_;
    std::size_t n_;
    std::vector<ByteView>& units_;
    bool open_ = false;
    std::size_t unitStart_ = 0;
    std::size_t next_ = 0;
    std::size_t count_ = 0;
};

bool splitViews(ByteView d, std::vector<ByteView>& units) { return StartCodeScanner(d, units).run(); }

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
    // The marker is built once on the stack (emulation prevention adds at most one byte per
    // two), then the access unit is copied once behind it into memory that is never zeroed.
    std::array<std::uint8_t, 4 + 2 + (8 + 16 + maximumJsonBytes + 1) * 3 / 2 + 1> marker;
    std::uint8_t* p = marker.data();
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
    Bytes out;
    out.reserve(static_cast<std::size_t>(w.out - marker.data()) + accessUnit.size());
    out.insert(out.end(), marker.data(), w.out);
    out.insert(out.end(), accessUnit.begin(), accessUnit.end());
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
