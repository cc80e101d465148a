#pragma once

#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "Foundation/Bytes.hpp"
#include "Foundation/Defaults.hpp"
#include "Foundation/SerialQueue.hpp"
#include "Foundation/Uuid.hpp"
#include "Platform/Video/DecompressionSession.hpp"
#include "RemoteShared/Video/OwnedHEVCConfiguration.hpp"
#include "RemoteShared/Video/PhoneFrameTimingLog.hpp"
#include "RemoteShared/Video/RtcVideoDecoder.hpp"

namespace morlane {

// Whether a damaged HEVC stream makes the decoder ask for key frames: the Boolean stored under
// "QuillboxHEVCDecodeRecovery", on when absent or not a Boolean. Read once per process.
namespace HEVCDecodeRecoverySwitch {
inline constexpr const char* defaultsKey = "QuillboxHEVCDecodeRecovery";
bool isOn(const Defaults& defaults);
}  // namespace HEVCDecodeRecoverySwitch

// The system's HEVC decoder (Main, or Main 4:4:4 8-bit for profile 4). Each Annex-B access
// unit's parameter sets configure the session (rebuilt only when they change byte for byte);
// the other units become one length-prefixed sample. Decoded pictures are delivered on their
// own queue, keeping only the newest undelivered one. While the stream is damaged, successful
// submits ask for a key frame at most every 500 ms; any other failure closes the decoder and is
// reported once through `onFailure`, off the decode queue.
class OwnedHEVCDecoder final : public RtcVideoDecoder {
public:
    // `clock` gives host-clock milliseconds; `factory` is the system's when null.
    OwnedHEVCDecoder(OwnedHEVCConfiguration configuration, std::weak_ptr<PhoneFrameTimingLog> timing,
                     std::function<void()> onFailure, bool recovery, std::function<double()> clock,
                     DecompressionSessionFactory* factory = nullptr);
    ~OwnedHEVCDecoder() override;

    void setCallback(RtcDecodedImageCallback callback) override;
    int startDecode(int numberOfCores) override;
    int decode(const webrtc::EncodedImage& image, bool missingFrames, std::int64_t renderTimeMs) override;
    int release() override;
    std::string implementationName() const override;

    // Views for tests: the current session generation and whether a session exists.
    Uuid generation();
    bool hasSession();
    // Returns once decode results already produced have been handled and delivered.
    void flush();

private:
    struct Gateway {
        std::mutex lock;
        OwnedHEVCDecoder* decoder = nullptr;
    };
    struct DecodeTimes {
        double submitMs = 0;
        double callbackMs = 0;
        double ownershipMs = 0;
    };
    struct Delivery {
        webrtc::VideoFrame frame;
        Uuid epoch;
        std::optional<DecodeTimes> times;
    };
    struct Submitted {
        Uuid id;
        Uuid generation;
        std::uint32_t rtp = 0;
        webrtc::VideoRotation rotation = webrtc::kVideoRotation_0;
        std::int64_t captureMs = 0;
        bool key = false;
        std::optional<double> submitMs;
    };

    template <class F>
    auto onQueue(F&& body) -> decltype(body());

    int decodeOnQueue(const webrtc::EncodedImage& image);
    int configure();
    void output(const Submitted& noted, OSStatus status, std::uint32_t flags, std::shared_ptr<PixelBuffer> image,
                std::optional<double> callbackMs);
    void retire();
    void fail(OSStatus status);
    void offerDecoded(webrtc::VideoFrame frame, const Uuid& epoch, std::optional<DecodeTimes> times);
    void deliverDecoded();
    double now() const { return clock_(); }

    std::recursive_mutex lock_;
    std::unique_ptr<SerialQueue> queue_;
    std::shared_ptr<Gateway> gateway_;
    std::unique_ptr<DecompressionSession> session_;
    std::optional<VideoFormatDescription> format_;
    std::map<int, Bytes> sets_;
    Uuid generation_;
    bool opened_ = false;
    bool failureReported_ = false;
    std::set<Uuid> pending_;
    RtcDecodedImageCallback callback_;
    std::mutex deliveryMailbox_;
    std::unique_ptr<SerialQueue> deliveryQueue_;
    std::optional<Delivery> deliveryPending_;
    bool deliveryScheduled_ = false;
    std::weak_ptr<PhoneFrameTimingLog> timing_;
    const OwnedHEVCConfiguration configuration_;
    std::function<void()> onFailure_;
    const bool recoveryEnabled_;
    std::function<double()> clock_;
    DecompressionSessionFactory& factory_;
    bool recoveryNeeded_ = false;
    double lastRecoveryRequestMs_ = -std::numeric_limits<double>::infinity();
};

}  // namespace morlane
