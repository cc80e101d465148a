/*
 * Chooses the software encoder session for a requested codec, size and source pixel format, and
 * provides the process-wide factory that does so. Unusable requests come back as a status with a
 * null session.
 */
#include "Platform/Video/CompressionSession.hpp"
#include "Platform/Video/X264CompressionSession.hpp"
#include "Platform/Video/X265CompressionSession.hpp"

namespace morlane {

namespace {

class SystemCompressionSessionFactory final : public CompressionSessionFactory {
public:
    CompressionSessionCreation create(const EncoderSpecification&, int width, int height, VideoCodecType codec,
                                      const SourceImageBufferAttributes& attributes) override {
        if (width < 1 || height < 1) return {CompressionStatus::parameter, nullptr};
        std::unique_ptr<CompressionSession> session;
        if (codec == VideoCodecType::h264) {
            // An unset pixel format is accepted. A 4:4:4 source is refused with its own status, so
            // the caller can tell it from a bad size.
            if (attributes.pixelFormat && *attributes.pixelFormat != PixelFormat::bgra &&
                *attributes.pixelFormat != PixelFormat::nv12) {
                return {CompressionStatus::couldNotFindVideoEncoder, nullptr};
            }
            session = X264CompressionSession::make(width, height);
        } else {
            // An unset format compares unequal, so it selects 4:2:0.
            const bool fullColor = attributes.pixelFormat == PixelFormat::yuv444BiPlanar;
            session = X265CompressionSession::make(width, height, fullColor);
        }
        // make() returns null for odd or out-of-range sizes, such as 1921x1080.
        if (!session) return {CompressionStatus::parameter, nullptr};
        return {CompressionStatus::noErr, std::move(session)};
    }
};

}  // namespace

CompressionSessionFactory& CompressionSessionFactory::system() {
    // Never destroyed: a codec probe abandoned on its own thread may still use it while the
    // process exits.
    static auto* factory = new SystemCompressionSessionFactory;
    return *factory;
}

}  // namespace morlane
