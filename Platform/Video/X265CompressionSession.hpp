#pragma once

#include "Platform/Video/SoftwareCompressionSession.hpp"

namespace morlane {

// HEVC Main (4:2:0) or Main 4:4:4 8-bit on the x265 library's own interface. Low latency: no
// B-frames, no lookahead, VBV, zero-latency tuning, BT.709 colour; the encoder's information SEI
// is off. The bit rate is fixed once the encoder is open: a later rate change is refused with
// propertyNotSupported (the library accepts it but does not apply it).
class X265CompressionSession final : public SoftwareCompressionSession {
public:
    // Width and height must be even; nullptr otherwise.
    static std::unique_ptr<X265CompressionSession> make(int width, int height, bool fullColor444);
    X265CompressionSession(int width, int height, bool fullColor444);
    ~X265CompressionSession() override;

private:
    struct Encoder;
    std::vector<std::string> profileLevels() const override;
    OSStatus open(const Settings& settings) override;
    OSStatus reconfigureRate(const Settings& settings) override;
    PixelFormat inputFormat() const override { return fullColor444_ ? PixelFormat::i444 : PixelFormat::i420; }
    bool encode(const PixelBuffer& picture, std::int64_t pts, bool forceKey, Picture& out) override;
    void close() override;
    std::optional<int> parameterSetIndex(int nalType) const override;
    std::vector<std::uint8_t> patchParameterSet(std::vector<std::uint8_t> set, const Settings&) const override;

    const bool fullColor444_;
    std::unique_ptr<Encoder> encoder_;
};

}  // namespace morlane
