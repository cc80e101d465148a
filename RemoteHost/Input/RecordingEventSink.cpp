/*
 * Turns each sink call into a stored entry in place of posting it. The closures made by sink()
 * capture the recorder by pointer and pass mouse, wheel, text and key calls to record(), which
 * under the lock refuses the call or moves the pointer, counts and stores. The accessors and
 * switches take the same lock, so a changed switch applies from the next recorded call on.
 */
#include "RemoteHost/Input/RecordingEventSink.hpp"

namespace morlane {

RemoteInputEventSink RecordingEventSink::sink(bool detailedScroll) {
    RemoteInputEventSink sink;
    sink.pointerLocation = [this] { return pointer(); };
    sink.mouseSequence = [this](const std::vector<RemoteInputEventSink::MouseEvent>& events) {
        return record(Mouse{events});
    };
    sink.scroll = [this](Point p, double dx, double dy) { return record(Wheel{p, dx, dy, std::nullopt}); };
    if (detailedScroll) {
        sink.scrollDetailed = [this](Point p, double dx, double dy, const std::string& phase) {
            return record(Wheel{p, dx, dy, phase});
        };
    }
    sink.text = [this](const std::u16string& units) { return record(Text{units}); };
    sink.key = [this](std::uint16_t code, EventFlags flags) { return record(Key{code, flags}); };
    return sink;
}

bool RecordingEventSink::record(Entry entry) {
    MutexLock lock(mutex_);
    if (refusing_) return false;
    if (follows_) {
        // A batch leaves the pointer at the point of its last event. A refused call has returned
        // by now, so it moves nothing and is not counted.
        if (const auto* mouse = std::get_if<Mouse>(&entry); mouse && !mouse->events.empty()) {
            pointer_ = mouse->events.back().point;
        }
    }
    ++count_;
    if (!countOnly_) entries_.push_back(std::move(entry));
    return true;
}

std::vector<RecordingEventSink::Entry> RecordingEventSink::entries() const {
    MutexLock lock(mutex_);
    return entries_;
}

std::vector<RecordingEventSink::Entry> RecordingEventSink::take() {
    MutexLock lock(mutex_);
    // Empties the entries but leaves count_ alone, so count() still includes the calls taken.
    return std::exchange(entries_, {});
}

std::size_t RecordingEventSink::count() const {
    MutexLock lock(mutex_);
    return count_;
}

void RecordingEventSink::setPointer(Point p) {
    MutexLock lock(mutex_);
    pointer_ = p;
}

Point RecordingEventSink::pointer() const {
    MutexLock lock(mutex_);
    return pointer_;
}

void RecordingEventSink::setPointerFollows(bool follows) {
    MutexLock lock(mutex_);
    follows_ = follows;
}

void RecordingEventSink::setRefusing(bool refusing) {
    MutexLock lock(mutex_);
    refusing_ = refusing;
}

void RecordingEventSink::setCountOnly(bool countOnly) {
    MutexLock lock(mutex_);
    countOnly_ = countOnly;
}

}  // namespace morlane
