#pragma once

#include <chrono>
#include <memory>

#include "Platform/Pasteboard/Pasteboard.hpp"
#include "RemoteHost/Transfer/HostPasteboardAccess.hpp"

namespace morlane {

// The desktop clipboard under the rules of clipboard sync: private content is refused, plain
// UTF-8 text (or a link of a URI list) is read within a byte limit, and a write from the phone
// carries the source marker and this application's own marker type. A read ends by
// `readDeadline` however slowly the clipboard's owner answers (it then finds nothing). No state
// of its own; called on the services' serial queues.
class SystemHostPasteboard final : public HostPasteboardAccess {
public:
    static constexpr const char* plainTextTypes[] = {"UTF8_STRING", "text/plain;charset=utf-8"};
    static constexpr const char* uriListType = "text/uri-list";
    static constexpr const char* sourceMarker = "org.nspasteboard.source";
    static constexpr const char* ownMarker = "com.tavrel.quillbox.remote-clipboard";
    static constexpr const char* bundleIdentifier = "com.tavrel.Quillbox.RemoteHost";

    static constexpr std::chrono::milliseconds defaultReadDeadline{1000};

    explicit SystemHostPasteboard(std::shared_ptr<Pasteboard> pasteboard,
                                  std::chrono::milliseconds readDeadline = defaultReadDeadline)
        : pasteboard_(std::move(pasteboard)), readDeadline_(readDeadline) {}

    std::int64_t changeCount() override { return pasteboard_->changeCount(); }
    HostPasteboardRead read(std::size_t limit) override;
    bool write(const ClipboardPayload& payload) override;

    static HostPasteboardRead payload(const std::optional<Bytes>& bytes, std::size_t limit);

private:
    std::shared_ptr<Pasteboard> pasteboard_;
    std::chrono::milliseconds readDeadline_;
};

}  // namespace morlane
