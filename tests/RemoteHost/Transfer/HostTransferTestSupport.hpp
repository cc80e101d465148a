/*
 * Doubles for a clipboard, a file picker and a link window that a test drives by hand. The
 * clipboard keeps its own state behind one mutex, while the picker and the panel write into a log
 * struct owned by the test, so the record outlives a fake that has been destroyed. Callbacks given
 * to the picker or the panel are stored rather than run: the test calls them from the log when the
 * user's answer should arrive.
 */
#pragma once

// Substitutes for the desktop pieces the transfer services use: clipboard, file picker and
// link window, each recording what was asked of it.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "RemoteHost/Transfer/HostFilePicker.hpp"
#include "RemoteHost/Transfer/HostLinkOffer.hpp"
#include "RemoteHost/Transfer/HostPasteboardAccess.hpp"

namespace morlane::testing {

// A clipboard in memory; thread-safe, since the services use it from their queues.
class MemoryPasteboard final : public HostPasteboardAccess {
public:
    std::int64_t changeCount() override {
        std::lock_guard lock(mutex);
        return count;
    }
    // A set refusal wins over content, missing content answers empty, and text of exactly `limit`
    // bytes is still returned. Refused reads are counted too.
    HostPasteboardRead read(std::size_t limit) override {
        std::lock_guard lock(mutex);
        ++reads;
        if (refusal) return *refusal;
        if (!content) return ClipboardStatus::empty;
        if (content->text.size() > limit) return ClipboardStatus::tooLarge;
        return *content;
    }
    bool write(const ClipboardPayload& payload) override {
        std::lock_guard lock(mutex);
        // A refused write leaves the content, the count and the list of writes as they were.
        if (!writable) return false;
        content = payload;
        ++count;
        writes.push_back(payload);
        return true;
    }
    // Another application copies.
    void copy(std::optional<ClipboardPayload> payload, std::optional<ClipboardStatus> refused = std::nullopt) {
        std::lock_guard lock(mutex);
        content = std::move(payload);
        // Replaced as well, so a copy without a second argument lifts an earlier refusal.
        refusal = refused;
        ++count;
    }

    // The methods take this themselves and it is not recursive: hold it to look at the fields, but
    // not while calling a method.
    std::mutex mutex;
    std::int64_t count = 1;
    std::optional<ClipboardPayload> content;
    std::optional<ClipboardStatus> refusal;
    bool writable = true;
    int reads = 0;
    std::vector<ClipboardPayload> writes;
};

struct PickerLog {
    int presented = 0;
    int cancelled = 0;
    HostFilePicker::Completion completion;  // of the picker shown last
};

class FakeFilePicker final : public HostFilePicker {
public:
    explicit FakeFilePicker(PickerLog& log) : log_(log) {}
    void present(Completion completion) override {
        ++log_.presented;
        log_.completion = std::move(completion);
    }
    void cancel() override { ++log_.cancelled; }

private:
    PickerLog& log_;
};

struct PanelLog {
    int shown = 0;
    int closed = 0;
    std::string url;
    std::function<void()> open;
    std::function<void()> copy;
    std::function<void()> dismiss;
};

class FakeLinkPanel final : public LinkOfferPanel {
public:
    explicit FakeLinkPanel(PanelLog& log) : log_(log) {}
    void show(const std::string& url, Buttons buttons) override {
        ++log_.shown;
        log_.url = url;
        log_.open = std::move(buttons.open);
        log_.copy = std::move(buttons.copy);
        log_.dismiss = std::move(buttons.dismiss);
    }
    void close() override { ++log_.closed; }

private:
    PanelLog& log_;
};

}  // namespace morlane::testing
