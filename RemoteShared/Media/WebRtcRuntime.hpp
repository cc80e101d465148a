#pragma once

#include <memory>

#include <api/audio_codecs/audio_decoder_factory.h>
#include <api/audio_codecs/audio_encoder_factory.h>
#include <api/peer_connection_interface.h>
#include <api/scoped_refptr.h>
#include <api/task_queue/task_queue_factory.h>
#include <api/video_codecs/video_decoder_factory.h>
#include <api/video_codecs/video_encoder_factory.h>
#include <modules/audio_device/include/audio_device.h>
#include <rtc_base/socket_factory.h>
#include <rtc_base/thread.h>

#include "Foundation/Defaults.hpp"

namespace morlane {

// The media engine's process-wide pieces: its network, worker and signalling threads (created
// once, never stopped, so they outlive every peer-connection factory), the codec runtime (field
// trials and SSL, prepared once before the first factory) and the shared compatible factory of
// viewer peers without the native desktop codecs. Thread-safe; every value is made on first use.
class WebRtcRuntime {
public:
    static WebRtcRuntime& shared();

    rtc::Thread* network() const { return network_.get(); }
    rtc::Thread* worker() const { return worker_.get(); }
    rtc::Thread* signaling() const { return signaling_.get(); }

    // Field trials of the stream tuning (resolved from `defaults` on the process's first use)
    // and the SSL library, once per process.
    static void prepareCodecRuntime(const Defaults& defaults);

    // A peer-connection factory on the shared threads whose task queues (encoders, pacer, audio)
    // run under the ordinary scheduling policy. The library asks for a real-time policy for each
    // queue, which a process allowed to (run by root, or with CAP_SYS_NICE) gets: its encoder
    // threads, and the codec's own worker threads that inherit from them, then wait on each other
    // by spinning and take every processor from the rest of the machine, the X server and a
    // local browser included. `audioDevice` may be null (the library's own).
    static rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> makeFactory(
        rtc::scoped_refptr<webrtc::AudioDeviceModule> audioDevice,
        rtc::scoped_refptr<webrtc::AudioEncoderFactory> audioEncoders,
        rtc::scoped_refptr<webrtc::AudioDecoderFactory> audioDecoders,
        std::unique_ptr<webrtc::VideoEncoderFactory> videoEncoders,
        std::unique_ptr<webrtc::VideoDecoderFactory> videoDecoders);

    // The library's task queues, each of whose threads drops to the ordinary scheduling policy
    // before its first task.
    static std::unique_ptr<webrtc::TaskQueueFactory> ordinaryTaskQueueFactory();

    // One factory for the process: the library's default codecs with H.264 preferred.
    static rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> compatibleFactory(const Defaults& defaults);

private:
    WebRtcRuntime();
    std::unique_ptr<rtc::Thread> network_;
    // Every factory's sockets on the network thread (see WebRtcRuntime.cpp).
    std::unique_ptr<rtc::SocketFactory> sockets_;
    std::unique_ptr<rtc::Thread> worker_;
    std::unique_ptr<rtc::Thread> signaling_;
};

}  // namespace morlane
