#pragma once

#include <memory>

#include <api/peer_connection_interface.h>
#include <api/scoped_refptr.h>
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

    // One factory for the process: the library's default codecs with H.264 preferred.
    static rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> compatibleFactory(const Defaults& defaults);

private:
    WebRtcRuntime();
    std::unique_ptr<rtc::Thread> network_;
    std::unique_ptr<rtc::Thread> worker_;
    std::unique_ptr<rtc::Thread> signaling_;
};

}  // namespace morlane
