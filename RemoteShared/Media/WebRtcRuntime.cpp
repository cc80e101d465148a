#include "RemoteShared/Media/WebRtcRuntime.hpp"

#include <mutex>

#include <api/audio_codecs/builtin_audio_decoder_factory.h>
#include <api/audio_codecs/builtin_audio_encoder_factory.h>
#include <api/create_peerconnection_factory.h>
#include <api/video_codecs/builtin_video_decoder_factory.h>
#include <api/video_codecs/builtin_video_encoder_factory.h>
#include <rtc_base/logging.h>
#include <rtc_base/ssl_adapter.h>

#include "RemoteShared/Media/StreamTuning.hpp"

namespace morlane {

namespace {

// The library's default encoder factory, listing its first H.264 entry first.
class PreferredH264EncoderFactory final : public webrtc::VideoEncoderFactory {
public:
    PreferredH264EncoderFactory() : inner_(webrtc::CreateBuiltinVideoEncoderFactory()) {}
    std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
        auto formats = inner_->GetSupportedFormats();
        for (std::size_t i = 0; i < formats.size(); ++i) {
            if (formats[i].name == "H264") {
                auto preferred = formats[i];
                formats.erase(formats.begin() + static_cast<std::ptrdiff_t>(i));
                formats.insert(formats.begin(), preferred);
                break;
            }
        }
        return formats;
    }
    std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override {
        return inner_->CreateVideoEncoder(format);
    }

private:
    std::unique_ptr<webrtc::VideoEncoderFactory> inner_;
};

}  // namespace

WebRtcRuntime::WebRtcRuntime() {
    // The library logs every session step at info level; only its errors are wanted.
    if (rtc::LogMessage::GetLogToDebug() < rtc::LS_ERROR) rtc::LogMessage::LogToDebug(rtc::LS_ERROR);
    network_ = rtc::Thread::CreateWithSocketServer();
    network_->SetName("webrtc.network", nullptr);
    network_->Start();
    worker_ = rtc::Thread::Create();
    worker_->SetName("webrtc.worker", nullptr);
    worker_->Start();
    signaling_ = rtc::Thread::Create();
    signaling_->SetName("webrtc.signaling", nullptr);
    signaling_->Start();
}

WebRtcRuntime& WebRtcRuntime::shared() {
    // Never destroyed: factories and connections released late at exit still find their threads.
    static WebRtcRuntime* runtime = new WebRtcRuntime;
    return *runtime;
}

void WebRtcRuntime::prepareCodecRuntime(const Defaults& defaults) {
    static std::once_flag once;
    std::call_once(once, [&] {
        StreamTuning::prepareRuntime(&defaults);
        rtc::InitializeSSL();
    });
}

rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> WebRtcRuntime::compatibleFactory(const Defaults& defaults) {
    static std::once_flag once;
    static rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface>* factory = nullptr;
    std::call_once(once, [&] {
        prepareCodecRuntime(defaults);
        auto& runtime = shared();
        factory = new rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface>(webrtc::CreatePeerConnectionFactory(
            runtime.network(), runtime.worker(), runtime.signaling(), nullptr,
            webrtc::CreateBuiltinAudioEncoderFactory(), webrtc::CreateBuiltinAudioDecoderFactory(),
            std::make_unique<PreferredH264EncoderFactory>(), webrtc::CreateBuiltinVideoDecoderFactory(), nullptr,
            nullptr));
    });
    return *factory;
}

}  // namespace morlane
