/*
 * Stands in for an encoder session in tests. Results come from a script held by the session, while
 * property sets, prepare calls and accepted frames go into a record shared with the test. An
 * accepted frame waits in the record's queue with its handler until completeOldest takes it out
 * and runs the handler on the calling thread. The factory builds the record first and keeps a
 * reference to it, so a test can still read it after the session is destroyed.
 */
#include "Platform/Video/FakeCompressionSession.hpp"

namespace morlane {

FakeCompressionSession::FakeCompressionSession(Script script, std::shared_ptr<Record> record)
    : script_(std::move(script)), record_(std::move(record)) {}

std::optional<PropertyCatalog> FakeCompressionSession::supportedProperties() { return script_.catalog; }

OSStatus FakeCompressionSession::setProperty(const std::string& key, const PropertyValue& value) {
    std::lock_guard lock(record_->mutex);
    // Recorded before the script is consulted, so a set that the script refuses still shows up.
    record_->properties.emplace_back(key, value);
    const auto it = script_.setStatus.find(key);
    return it == script_.setStatus.end() ? CompressionStatus::noErr : it->second;
}

OSStatus FakeCompressionSession::copyProperty(const std::string& key, std::optional<PropertyValue>& value) {
    value.reset();
    if (key == CompressionProperty::usingHardwareAcceleratedVideoEncoder) {
        // With a failing status the value stays empty, even if the script holds one.
        if (script_.hardwareStatus == CompressionStatus::noErr) value = script_.hardwareValue;
        return script_.hardwareStatus;
    }
    return CompressionStatus::propertyNotSupported;
}

OSStatus FakeCompressionSession::prepareToEncodeFrames() {
    std::lock_guard lock(record_->mutex);
    ++record_->prepared;
    return script_.prepareStatus;
}

OSStatus FakeCompressionSession::encodeFrame(std::shared_ptr<const PixelBuffer> frame,
                                             std::int64_t presentationTimeUs, std::int64_t,
                                             const FrameEncodeOptions& options, EncodeOutputHandler handler) {
    std::lock_guard lock(record_->mutex);
    // Invalidation wins over a scripted failure; in both cases nothing is queued and the handler
    // is dropped uncalled.
    if (record_->invalidated) return CompressionStatus::invalidSession;
    if (script_.encodeStatus != CompressionStatus::noErr) return script_.encodeStatus;
    record_->submitted.push_back(Submission{std::move(frame), presentationTimeUs, options, std::move(handler)});
    return CompressionStatus::noErr;
}

void FakeCompressionSession::invalidate() {
    std::lock_guard lock(record_->mutex);
    // Frames already queued stay there, and completeOldest can still complete them.
    record_->invalidated = true;
}

bool FakeCompressionSession::completeOldest(Record& record, OSStatus status, std::uint32_t flags,
                                            std::optional<CodedSample> sample) {
    Submission submission;
    {
        std::lock_guard lock(record.mutex);
        if (record.submitted.empty()) return false;
        submission = std::move(record.submitted.front());
        record.submitted.pop_front();
    }
    // Runs after the lock is released: the mutex is not recursive, so a handler that submits
    // another frame would otherwise deadlock.
    submission.handler(status, flags, std::move(sample));
    return true;
}

CompressionSessionCreation FakeCompressionSessionFactory::create(const EncoderSpecification& encoderSpecification,
                                                                 int width, int height, VideoCodecType codec,
                                                                 const SourceImageBufferAttributes& attributes) {
    auto record = std::make_shared<FakeCompressionSession::Record>();
    record->encoderSpecification = encoderSpecification;
    record->width = width;
    record->height = height;
    record->codec = codec;
    record->attributes = attributes;
    OSStatus status = CompressionStatus::noErr;
    if (!creationStatuses.empty()) {
        status = creationStatuses.front();
        creationStatuses.pop_front();
    }
    // Refused creations are recorded too, so sessions has one entry per create call, in order.
    sessions.push_back(record);
    if (status != CompressionStatus::noErr) return {status, nullptr};
    return {CompressionStatus::noErr, std::make_unique<FakeCompressionSession>(script, record)};
}

}  // namespace morlane
