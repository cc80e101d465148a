#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include "Platform/Net/LocalStreamNetwork.hpp"

namespace morlane {

// The receiving side of a LocalStreamConnection: the bytes that have arrived and the one read
// waiting for them. serve() hands the read exactly the bytes it asked for, or, once the stream
// has ended or failed, what is left together with that end. Lives on its connection's thread;
// the connection calls serve() after each change unless it has been cancelled.
class StreamReadBuffer {
public:
    using ReadHandler = LocalStreamConnection::ReadHandler;

    // The read to serve next, in place of any read still waiting.
    void expect(std::size_t count, ReadHandler done) { read_ = std::make_pair(count, std::move(done)); }
    template <class Iterator>
    void append(Iterator first, Iterator last) {
        inbound_.insert(inbound_.end(), first, last);
    }
    void end() { ended_ = true; }
    void fail() { failed_ = true; }
    // Forgets the read waiting, if any.
    void drop() { read_.reset(); }
    // Completes the read waiting when it can be served; the handler may expect() the next one.
    void serve();

private:
    Bytes inbound_;
    bool ended_ = false;
    bool failed_ = false;
    std::optional<std::pair<std::size_t, ReadHandler>> read_;
};

}  // namespace morlane
