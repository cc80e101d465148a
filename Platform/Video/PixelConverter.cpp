#include "Platform/Video/PixelConverter.hpp"

#include "Platform/Video/Bt709Converter.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace morlane {

namespace {

AVPixelFormat avFormat(PixelFormat f) {
    switch (f) {
    case PixelFormat::bgra: return AV_PIX_FMT_BGRA;
    case PixelFormat::nv12: return AV_PIX_FMT_NV12;
    case PixelFormat::yuv444BiPlanar:
    case PixelFormat::yuv444BiPlanarFull: return AV_PIX_FMT_NV24;
    case PixelFormat::i420: return AV_PIX_FMT_YUV420P;
    case PixelFormat::i444: return AV_PIX_FMT_YUV444P;
    }
    return AV_PIX_FMT_NONE;
}

bool isFullRange(PixelFormat f) { return f == PixelFormat::bgra || f == PixelFormat::yuv444BiPlanarFull; }

bool directTarget(PixelFormat f) { return f == PixelFormat::nv12 || f == PixelFormat::i420 || f == PixelFormat::i444; }

// Halves a BGRA picture with the weights 1, 3, 3, 1 across four source rows and four source
// columns (each target pixel centred between its two middle ones), the filter libswscale's
// bilinear scaling uses for a halving: an exact halving gives its picture within rounding. A 2x2
// average instead keeps detail near the target's pixel pitch and folds finer detail into it (at
// 1280x720 from 2560x1440, a screen of text costs x264 30 % more bits at the same QP). Rows
// and columns past the edges repeat the edge; an odd last column or row only feeds its neighbour.
// `sums` holds one row of vertical sums (four channels of the source's width).
void halveBgra(const PixelConverter::Planes& from, const PixelConverter::Planes& to, std::uint16_t* sums) {
    const int channels = 4 * from.width;
    const int last = from.height - 1;
    const auto row = [&](int y) {
        return from.data[0] + static_cast<std::ptrdiff_t>(std::clamp(y, 0, last)) * from.stride[0];
    };
    for (int y = 0; y < to.height; ++y) {
        const std::uint8_t* r0 = row(2 * y - 1);
        const std::uint8_t* r1 = row(2 * y);
        const std::uint8_t* r2 = row(2 * y + 1);
        const std::uint8_t* r3 = row(2 * y + 2);
        for (int i = 0; i < channels; ++i) {
            sums[i] = static_cast<std::uint16_t>(r0[i] + r3[i] + 3 * (r1[i] + r2[i]));
        }
        std::uint8_t* out = to.data[0] + static_cast<std::ptrdiff_t>(y) * to.stride[0];
        // Each target channel from the sums of source columns 2x-1, 2x, 2x+1 and 2x+2 (at most
        // 64 * 255 before the rounding shift).
        const auto put = [&](int x, int left, int right) {
            for (int c = 0; c < 4; ++c) {
                const int v = sums[4 * left + c] + sums[4 * right + c] + 3 * (sums[8 * x + c] + sums[8 * x + 4 + c]);
                out[4 * x + c] = static_cast<std::uint8_t>((v + 32) >> 6);
            }
        };
        put(0, 0, std::min(2, from.width - 1));
        const int inner = (from.width - 3) / 2 + 1;  // every x whose 2x + 2 lies inside
        // The four channels of a pixel's sums side by side in 16-bit lanes of one word: no lane
        // outgrows its 16 bits, so the weighting runs on all four at once.
        static_assert(std::endian::native == std::endian::little, "channel c in lane c");
        const auto sumsAt = [sums](int column) {
            std::uint64_t v;
            std::memcpy(&v, sums + 4 * static_cast<std::ptrdiff_t>(column), 8);
            return v;
        };
        for (int x = 1; x < std::min(inner, to.width); ++x) {
            std::uint64_t v = sumsAt(2 * x - 1) + sumsAt(2 * x + 2) + 3 * (sumsAt(2 * x) + sumsAt(2 * x + 1));
            v = ((v + 0x0020002000200020U) >> 6) & 0x00ff00ff00ff00ffU;
            v |= v >> 8;
            const auto pixel = static_cast<std::uint32_t>((v & 0xffffU) | ((v >> 16) & 0xffff0000U));
            std::memcpy(out + 4 * static_cast<std::ptrdiff_t>(x), &pixel, 4);
        }
        for (int x = std::max(1, inner); x < to.width; ++x) put(x, 2 * x - 1, from.width - 1);
    }
}

// Bytes per row and rows of plane i of a picture in one of the direct targets' layouts.
std::pair<int, int> planeShape(const PixelConverter::Planes& p, int i) {
    if (p.format == PixelFormat::i444 || i == 0) return {p.width, p.height};
    const int width = (p.width + 1) / 2;
    return {p.format == PixelFormat::nv12 ? 2 * width : width, (p.height + 1) / 2};
}

// sums = weight x row (first) or sums += weight x row; then row = sums >> shift, rounded.
void weighRow(const std::uint8_t* __restrict row, std::uint32_t weight, int bytes, std::uint32_t* __restrict sums,
              bool first) {
    if (first) {
        for (int x = 0; x < bytes; ++x) sums[x] = weight * row[x];
    } else {
        for (int x = 0; x < bytes; ++x) sums[x] += weight * row[x];
    }
}

void storeRow(const std::uint32_t* __restrict sums, int bytes, int shift, std::uint8_t* __restrict row) {
    const std::uint32_t half = 1u << (shift - 1);
    for (int x = 0; x < bytes; ++x) row[x] = static_cast<std::uint8_t>((sums[x] + half) >> shift);
}

// Shrinks one plane in height only, with libswscale's bilinear weights: target row i is centred
// at (i + 0.5) * from / to - 0.5 in the source, and every source row nearer to that centre than
// from / to weighs 1 - distance * to / from (rows past an edge repeat the edge row). Same width,
// so interleaved chroma shrinks like any other plane. libswscale runs its horizontal filter
// even at the same width and packs NV12's chroma on a generic path: at 960x540 to 960x528 NV12
// that cost 1.6 ms a frame.
void shrinkRows(const std::uint8_t* src, int srcStride, int fromRows, std::uint8_t* dst, int dstStride, int toRows,
                int rowBytes, std::vector<std::uint32_t>& sums) {
    constexpr int kShift = 14;
    constexpr std::uint32_t kOne = 1u << kShift;  // weights of 14 bits: 255 x 2^14 fits a sum
    const double scale = static_cast<double>(fromRows) / toRows;
    const auto weightAt = [scale](int r, double centre) { return std::max(0.0, 1.0 - std::abs(r - centre) / scale); };
    sums.resize(static_cast<std::size_t>(rowBytes));
    std::vector<std::pair<int, std::uint32_t>> taps;
    for (int i = 0; i < toRows; ++i) {
        const double centre = (i + 0.5) * scale - 0.5;
        const int first = static_cast<int>(std::floor(centre - scale)) + 1;
        const int last = static_cast<int>(std::ceil(centre + scale)) - 1;
        double total = 0;
        for (int r = first; r <= last; ++r) total += weightAt(r, centre);
        taps.clear();
        std::uint32_t given = 0;
        for (int r = first; r <= last; ++r) {
            const auto fixed = static_cast<std::uint32_t>(std::lround(weightAt(r, centre) / total * kOne));
            if (fixed == 0) continue;
            taps.emplace_back(std::clamp(r, 0, fromRows - 1), fixed);
            given += fixed;
        }
        // Rounding leftovers go to the heaviest tap, so a flat plane stays flat.
        const auto heaviest = std::max_element(taps.begin(), taps.end(),
                                               [](const auto& a, const auto& b) { return a.second < b.second; });
        heaviest->second += kOne - given;
        for (std::size_t t = 0; t < taps.size(); ++t) {
            weighRow(src + static_cast<std::ptrdiff_t>(taps[t].first) * srcStride, taps[t].second, rowBytes,
                     sums.data(), t == 0);
        }
        storeRow(sums.data(), rowBytes, kShift, dst + static_cast<std::ptrdiff_t>(i) * dstStride);
    }
}

}  // namespace

// Worker threads that each convert one band of a picture, started once per converter.
struct PixelConverter::Bands {
    struct Worker {
        std::thread thread;
        SwsContext* context = nullptr;
        std::function<void(SwsContext*&)> job;
        bool ok = true;
    };
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable done;
    std::vector<Worker> workers;
    std::uint64_t generation = 0;
    int pending = 0;
    bool stopping = false;

    explicit Bands(int count) : workers(static_cast<std::size_t>(count)) {
        for (std::size_t i = 0; i < workers.size(); ++i) {
            workers[i].thread = std::thread([this, i] { run(i); });
        }
    }
    ~Bands() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        for (auto& w : workers) {
            w.thread.join();
            sws_freeContext(w.context);
        }
    }
    void run(std::size_t i) {
        std::uint64_t seen = 0;
        for (;;) {
            std::function<void(SwsContext*&)> job;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return stopping || generation != seen; });
                if (stopping) return;
                seen = generation;
                job = workers[i].job;
            }
            job(workers[i].context);
            {
                std::lock_guard lock(mutex);
                if (--pending == 0) done.notify_all();
            }
        }
    }
};

PixelConverter::PixelConverter(int bands) {
    if (bands > 1) bands_ = std::make_unique<Bands>(bands - 1);
}

PixelConverter::~PixelConverter() {
    bands_.reset();
    sws_freeContext(context_);
    sws_freeContext(scaleContext_);
}

std::optional<PixelConverter::Planes> PixelConverter::planes(const PixelBuffer& buffer) {
    return planes(buffer, 0, 0, buffer.width(), buffer.height());
}

std::optional<PixelConverter::Planes> PixelConverter::planes(const PixelBuffer& buffer, int x, int y, int width,
                                                             int height) {
    if (x < 0 || y < 0 || width < 1 || height < 1 || x + width > buffer.width() || y + height > buffer.height()) {
        return std::nullopt;
    }
    const bool subsampled = buffer.format() == PixelFormat::nv12 || buffer.format() == PixelFormat::i420;
    if (subsampled && (x % 2 != 0 || y % 2 != 0)) return std::nullopt;
    Planes p;
    p.format = buffer.format();
    p.width = width;
    p.height = height;
    for (int i = 0; i < buffer.planeCount() && i < 3; ++i) {
        // Bytes per sample and subsampling of plane i.
        int bytes = 1;
        int shift = 0;
        switch (buffer.format()) {
        case PixelFormat::bgra: bytes = 4; break;
        case PixelFormat::nv12: bytes = i == 0 ? 1 : 2; shift = i == 0 ? 0 : 1; break;
        case PixelFormat::yuv444BiPlanar:
        case PixelFormat::yuv444BiPlanarFull: bytes = i == 0 ? 1 : 2; break;
        case PixelFormat::i420: shift = i == 0 ? 0 : 1; break;
        case PixelFormat::i444: break;
        }
        p.stride[i] = buffer.stride(i);
        p.data[i] = const_cast<std::uint8_t*>(buffer.plane(i)) +
                    static_cast<std::ptrdiff_t>(y >> shift) * buffer.stride(i) + static_cast<std::ptrdiff_t>(x >> shift) * bytes;
    }
    return p;
}

bool PixelConverter::convert(const PixelBuffer& src, PixelBuffer& dst) {
    const auto s = planes(src);
    const auto d = planes(dst);
    return s && d && convert(*s, *d);
}

PixelConverter::Planes PixelConverter::band(const Planes& p, int top, int rows) {
    Planes b = p;
    b.height = rows;
    for (int i = 0; i < 3; ++i) {
        if (!p.data[i]) continue;
        const bool halfRows = i > 0 && (p.format == PixelFormat::nv12 || p.format == PixelFormat::i420);
        b.data[i] = p.data[i] + static_cast<std::ptrdiff_t>(halfRows ? top / 2 : top) * p.stride[i];
    }
    return b;
}

bool PixelConverter::convert(const Planes& src, const Planes& dst) {
    if (src.format == PixelFormat::bgra && dst.width * 2 <= src.width && dst.height * 2 <= src.height) {
        return halveThenConvert(src, dst);
    }
    if (src.format == PixelFormat::bgra && directTarget(dst.format) && dst.width <= src.width &&
        dst.height <= src.height && (dst.width < src.width || dst.height < src.height)) {
        return convertThenScale(src, dst);
    }
    const int count = bands_ ? static_cast<int>(bands_->workers.size()) + 1 : 1;
    if (count == 1 || src.width != dst.width || src.height != dst.height || src.height < 64 * count) {
        return convertOne(context_, src, dst);
    }
    // Bands of even height, the last one taking the rest.
    const int rows = (src.height / count) & ~1;
    std::vector<std::function<void(SwsContext*&)>> jobs;
    std::vector<char> results(static_cast<std::size_t>(count), 1);
    for (int k = 1; k < count; ++k) {
        const int top = k * rows;
        const int height = k == count - 1 ? src.height - top : rows;
        jobs.push_back([this, &src, &dst, &results, k, top, height](SwsContext*& context) {
            results[static_cast<std::size_t>(k)] = convertOne(context, band(src, top, height), band(dst, top, height));
        });
    }
    // Band 0 runs here while the workers take the others.
    {
        std::unique_lock lock(bands_->mutex);
        for (std::size_t i = 0; i < bands_->workers.size(); ++i) bands_->workers[i].job = jobs[i];
        bands_->pending = static_cast<int>(bands_->workers.size());
        ++bands_->generation;
    }
    bands_->wake.notify_all();
    const bool first = convertOne(context_, band(src, 0, rows), band(dst, 0, rows));
    {
        std::unique_lock lock(bands_->mutex);
        bands_->done.wait(lock, [&] { return bands_->pending == 0; });
    }
    return first && std::all_of(results.begin(), results.end(), [](char r) { return r != 0; });
}

bool PixelConverter::convertDirect(const Planes& src, const Planes& dst) {
    if (src.format != PixelFormat::bgra || src.width != dst.width || src.height != dst.height) return false;
    switch (dst.format) {
    case PixelFormat::nv12:
        Bt709Converter::bgraToNv12(src.data[0], src.stride[0], src.width, src.height, dst.data[0], dst.stride[0],
                                   dst.data[1], dst.stride[1]);
        return true;
    case PixelFormat::i420:
        Bt709Converter::bgraToI420(src.data[0], src.stride[0], src.width, src.height, dst.data[0], dst.stride[0],
                                   dst.data[1], dst.stride[1], dst.data[2], dst.stride[2]);
        return true;
    case PixelFormat::i444:
        Bt709Converter::bgraToI444(src.data[0], src.stride[0], src.width, src.height, dst.data[0], dst.stride[0],
                                   dst.data[1], dst.stride[1], dst.data[2], dst.stride[2]);
        return true;
    default: return false;
    }
}

bool PixelConverter::convertOne(SwsContext*& context, const Planes& src, const Planes& dst) {
    // Same-size BGRA to the encoders' formats takes the direct converter; libswscale does the rest.
    if (convertDirect(src, dst)) return true;
    return swscale(context, src, dst, src.width == dst.width && src.height == dst.height ? SWS_POINT : SWS_BILINEAR);
}

// libswscale converts and scales BGRA in one pass on its generic path, which costs more than
// the direct conversion at the source's size plus a bilinear scale of the result's planes
// (1920x1080 to 1440x800 NV12: 4.2 ms against 1.2-2 ms and 1.3 ms). Only for shrinking: the
// capture never enlarges, and enlarged 4:2:0 chroma from already averaged samples would stray
// from libswscale's.
bool PixelConverter::convertThenScale(const Planes& src, const Planes& dst) {
    if (!converted_ || converted_->width() != src.width || converted_->height() != src.height ||
        converted_->format() != dst.format) {
        converted_ = PixelBuffer::make(src.width, src.height, dst.format);
        if (!converted_) return false;
    }
    const auto whole = planes(*converted_);
    if (!whole || !convert(src, *whole)) return false;
    if (dst.width != src.width) return swscale(scaleContext_, *whole, dst, SWS_BILINEAR);
    for (int i = 0; i < (dst.format == PixelFormat::nv12 ? 2 : 3); ++i) {
        const auto [bytes, rows] = planeShape(dst, i);
        shrinkRows(whole->data[i], whole->stride[i], planeShape(*whole, i).second, dst.data[i], dst.stride[i], rows,
                   bytes, rowSums_);
    }
    return true;
}

// A bilinear shrink to a third or less reads every source pixel through wide filters, after a
// conversion of the whole source (at 4K most of the encoder thread's time went there). Halving
// the BGRA picture first takes the source down to less than twice the target, and the conversion
// and the filters then work on a quarter of the pixels or fewer.
bool PixelConverter::halveThenConvert(const Planes& src, const Planes& dst) {
    Planes from = src;
    std::size_t level = 0;
    while (dst.width * 2 <= from.width && dst.height * 2 <= from.height) {
        const int width = from.width / 2;
        const int height = from.height / 2;
        if (halves_.size() <= level) halves_.resize(level + 1);
        halfSums_.resize(std::max(halfSums_.size(), 4 * static_cast<std::size_t>(from.width)));
        auto& half = halves_[level];
        if (!half || half->width() != width || half->height() != height) {
            half = PixelBuffer::make(width, height, PixelFormat::bgra);
            if (!half) return false;
        }
        const auto to = planes(*half);
        if (!to) return false;
        halveBgra(from, *to, halfSums_.data());
        from = *to;
        ++level;
    }
    return convert(from, dst);
}

bool PixelConverter::swscale(SwsContext*& context, const Planes& src, const Planes& dst, int flags) {
    context = sws_getCachedContext(context, src.width, src.height, avFormat(src.format), dst.width, dst.height,
                                   avFormat(dst.format), flags, nullptr, nullptr, nullptr);
    if (!context) return false;
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    if (sws_setColorspaceDetails(context, bt709, isFullRange(src.format) ? 1 : 0, bt709,
                                 isFullRange(dst.format) ? 1 : 0, 0, 1 << 16, 1 << 16) < 0) {
        return false;
    }
    const std::uint8_t* srcPlanes[4] = {src.data[0], src.data[1], src.data[2], nullptr};
    const int srcStrides[4] = {src.stride[0], src.stride[1], src.stride[2], 0};
    std::uint8_t* dstPlanes[4] = {dst.data[0], dst.data[1], dst.data[2], nullptr};
    const int dstStrides[4] = {dst.stride[0], dst.stride[1], dst.stride[2], 0};
    return sws_scale(context, srcPlanes, srcStrides, 0, src.height, dstPlanes, dstStrides) == dst.height;
}

std::shared_ptr<PixelBuffer> PixelConverter::transfer(const PixelBuffer& src, int width, int height,
                                                      PixelFormat format) {
    auto dst = PixelBuffer::make(width, height, format);
    if (!dst || !convert(src, *dst)) return nullptr;
    dst->tagBt709();
    return dst;
}

}  // namespace morlane
