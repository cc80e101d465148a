#include "RemoteShared/Media/WebRtcRuntime.hpp"

#include <pthread.h>
#include <sched.h>

#include <mutex>

#include <api/audio_codecs/builtin_audio_decoder_factory.h>
#include <api/audio_codecs/builtin_audio_encoder_factory.h>
#include <api/call/call_factory_interface.h>
#include <api/create_peerconnection_factory.h>
#include <api/rtc_event_log/rtc_event_log_factory.h>
#include <api/task_queue/default_task_queue_factory.h>
#include <api/transport/field_trial_based_config.h>
#include <api/video_codecs/builtin_video_decoder_factory.h>
#include <api/video_codecs/builtin_video_encoder_factory.h>
#include <rtc_base/async_socket.h>
#include <rtc_base/logging.h>
#include <rtc_base/socket_factory.h>
#include <media/engine/webrtc_media_engine.h>
#include <modules/audio_processing/include/audio_processing.h>
#include <rtc_base/ssl_adapter.h>
#include <openssl/err.h>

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

// The library's default task queues, each told first to leave any real-time policy its thread
// was given for the ordinary one (which every unprivileged process has anyway).
class OrdinaryTaskQueueFactory final : public webrtc::TaskQueueFactory {
public:
    OrdinaryTaskQueueFactory() : inner_(webrtc::CreateDefaultTaskQueueFactory()) {}
    std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> CreateTaskQueue(absl::string_view name,
                                                                                     Priority priority) const override {
        auto queue = inner_->CreateTaskQueue(name, priority);
        if (queue) {
            queue->PostTask([] {
                sched_param parameters{};
                parameters.sched_priority = 0;
                ::pthread_setschedparam(::pthread_self(), SCHED_OTHER, &parameters);
            });
        }
        return queue;
    }

private:
    std::unique_ptr<webrtc::TaskQueueFactory> inner_;
};

// OpenSSL keeps one error queue per thread, so every connection's DTLS session on the network
// thread shares one. The library looks at that queue after each SSL call that did not complete
// without clearing it beforehand: an error another session left there (one closed half-way
// through its handshake, as when a guest's tab closes early) turns this session's next ordinary
// "nothing more to read" into a fatal error, and its DTLS fails with ICE still connected. Each
// socket event and each send therefore starts with an empty queue.
class ClearedErrorSocket final : public rtc::AsyncSocketAdapter {
public:
    using rtc::AsyncSocketAdapter::AsyncSocketAdapter;

    int Send(const void* data, size_t size) override {
        ERR_clear_error();
        return AsyncSocketAdapter::Send(data, size);
    }
    int SendTo(const void* data, size_t size, const rtc::SocketAddress& address) override {
        ERR_clear_error();
        return AsyncSocketAdapter::SendTo(data, size, address);
    }

protected:
    void OnConnectEvent(rtc::Socket* socket) override {
        ERR_clear_error();
        AsyncSocketAdapter::OnConnectEvent(socket);
    }
    void OnReadEvent(rtc::Socket* socket) override {
        ERR_clear_error();
        AsyncSocketAdapter::OnReadEvent(socket);
    }
    void OnWriteEvent(rtc::Socket* socket) override {
        ERR_clear_error();
        AsyncSocketAdapter::OnWriteEvent(socket);
    }
    void OnCloseEvent(rtc::Socket* socket, int error) override {
        ERR_clear_error();
        AsyncSocketAdapter::OnCloseEvent(socket, error);
    }
};

// The network thread's sockets, each behind the adapter above.
class ClearedErrorSocketFactory final : public rtc::SocketFactory {
public:
    explicit ClearedErrorSocketFactory(rtc::SocketFactory& inner) : inner_(inner) {}
    rtc::Socket* CreateSocket(int family, int type) override {
        rtc::Socket* socket = inner_.CreateSocket(family, type);
        return socket ? new ClearedErrorSocket(socket) : nullptr;
    }

private:
    rtc::SocketFactory& inner_;
};

}  // namespace

std::unique_ptr<webrtc::TaskQueueFactory> WebRtcRuntime::ordinaryTaskQueueFactory() {
    return std::make_unique<OrdinaryTaskQueueFactory>();
}

rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> WebRtcRuntime::makeFactory(
    rtc::scoped_refptr<webrtc::AudioDeviceModule> audioDevice, rtc::scoped_refptr<webrtc::AudioEncoderFactory> audioEncoders,
    rtc::scoped_refptr<webrtc::AudioDecoderFactory> audioDecoders, std::unique_ptr<webrtc::VideoEncoderFactory> videoEncoders,
    std::unique_ptr<webrtc::VideoDecoderFactory> videoDecoders) {
    auto& runtime = shared();
    webrtc::PeerConnectionFactoryDependencies dependencies;
    dependencies.network_thread = runtime.network();
    dependencies.worker_thread = runtime.worker();
    dependencies.signaling_thread = runtime.signaling();
    dependencies.task_queue_factory = ordinaryTaskQueueFactory();
    dependencies.call_factory = webrtc::CreateCallFactory();
    dependencies.event_log_factory = std::make_unique<webrtc::RtcEventLogFactory>(dependencies.task_queue_factory.get());
    dependencies.trials = std::make_unique<webrtc::FieldTrialBasedConfig>();
    dependencies.socket_factory = runtime.sockets_.get();

    cricket::MediaEngineDependencies media;
    media.task_queue_factory = dependencies.task_queue_factory.get();
    media.adm = std::move(audioDevice);
    media.audio_encoder_factory = std::move(audioEncoders);
    media.audio_decoder_factory = std::move(audioDecoders);
    media.audio_processing = webrtc::AudioProcessingBuilder().Create();
    media.video_encoder_factory = std::move(videoEncoders);
    media.video_decoder_factory = std::move(videoDecoders);
    media.trials = dependencies.trials.get();
    dependencies.media_engine = cricket::CreateMediaEngine(std::move(media));
    return webrtc::CreateModularPeerConnectionFactory(std::move(dependencies));
}

WebRtcRuntime::WebRtcRuntime() {
    // The library logs every session step at info level; only its errors are wanted.
    if (rtc::LogMessage::GetLogToDebug() < rtc::LS_ERROR) rtc::LogMessage::LogToDebug(rtc::LS_ERROR);
    network_ = rtc::Thread::CreateWithSocketServer();
    network_->SetName("webrtc.network", nullptr);
    network_->Start();
    sockets_ = std::make_unique<ClearedErrorSocketFactory>(*network_->socketserver());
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
        factory = new rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface>(
            makeFactory(nullptr, webrtc::CreateBuiltinAudioEncoderFactory(), webrtc::CreateBuiltinAudioDecoderFactory(),
                        std::make_unique<PreferredH264EncoderFactory>(), webrtc::CreateBuiltinVideoDecoderFactory()));
    });
    return *factory;
}

}  // namespace morlane
