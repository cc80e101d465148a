#pragma once

#include <deque>
#include <mutex>

#include "Platform/Video/CompressionSession.hpp"

namespace morlane {

// A compression session for tests: answers from a script, records every call, and completes
// submitted frames only when the test says so (on the test's thread).
class FakeCompressionSession final : public CompressionSession {
public:
    struct Script {
        std::optional<PropertyCatalog> catalog = PropertyCatalog{};
        std::map<std::string, OSStatus> setStatus;  // per key; missing keys succeed
        OSStatus hardwareStatus = CompressionStatus::noErr;
        std::optional<PropertyValue> hardwareValue = true;
        OSStatus prepareStatus = CompressionStatus::noErr;
        OSStatus encodeStatus = CompressionStatus::noErr;
        std::optional<PixelFormat> encodingPixelFormat;
    };
    struct Submission {
        std::shared_ptr<const PixelBuffer> frame;
        std::int64_t presentationTimeUs = 0;
        FrameEncodeOptions options;
        EncodeOutputHandler handler;
    };
    // What the session saw; shared with the test so that it outlives the session.
    struct Record {
        std::mutex mutex;
        EncoderSpecification encoderSpecification;
        int width = 0;
        int height = 0;
        VideoCodecType codec = VideoCodecType::h264;
        SourceImageBufferAttributes attributes;
        std::vector<std::pair<std::string, PropertyValue>> properties;  // successful and refused sets, in order
        std::deque<Submission> submitted;                              // not yet completed
        int prepared = 0;
        bool invalidated = false;
    };

    FakeCompressionSession(Script script, std::shared_ptr<Record> record);

    std::optional<PropertyCatalog> supportedProperties() override;
    OSStatus setProperty(const std::string& key, const PropertyValue& value) override;
    OSStatus copyProperty(const std::string& key, std::optional<PropertyValue>& value) override;
    OSStatus prepareToEncodeFrames() override;
    OSStatus encodeFrame(std::shared_ptr<const PixelBuffer> frame, std::int64_t presentationTimeUs,
                         std::int64_t durationUs, const FrameEncodeOptions& options,
                         EncodeOutputHandler handler) override;
    void invalidate() override;
    std::optional<PixelFormat> encodingPixelFormat() const override { return script_.encodingPixelFormat; }

    // Completes the oldest submitted frame with the given result; false when none is waiting.
    static bool completeOldest(Record& record, OSStatus status, std::uint32_t flags, std::optional<CodedSample> sample);

private:
    Script script_;
    std::shared_ptr<Record> record_;
};

// Makes fake sessions; each creation takes the next scripted status (0 when the list is used
// up) and records the session for the test.
class FakeCompressionSessionFactory final : public CompressionSessionFactory {
public:
    FakeCompressionSession::Script script;
    std::deque<OSStatus> creationStatuses;
    std::vector<std::shared_ptr<FakeCompressionSession::Record>> sessions;

    CompressionSessionCreation create(const EncoderSpecification& encoderSpecification, int width, int height,
                                      VideoCodecType codec, const SourceImageBufferAttributes& attributes) override;
};

}  // namespace morlane
