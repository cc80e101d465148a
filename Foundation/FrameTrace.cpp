#include "Foundation/FrameTrace.hpp"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace morlane::FrameTrace {

namespace {

static_assert((kCapacity & (kCapacity - 1)) == 0, "the ring's size is a power of two");

// One slot. `sequence` is the claim number + 1 once the fields are complete and 0 while a writer
// fills them; the reader copies the fields and takes them only when the sequence it read before
// and after is the one it expects. The fields are atomics so that a torn read is detected, not
// undefined.
struct Slot {
    std::atomic<std::uint64_t> sequence{0};
    std::atomic<std::uint8_t> stage{0};
    std::atomic<std::int64_t> readUs{0};
    std::atomic<std::int64_t> frameUs{0};
    std::atomic<std::uint32_t> rtp{0};
    std::atomic<bool> hasRtp{false};
    std::atomic<std::int64_t> atUs{0};
};

struct Ring {
    std::atomic<std::uint64_t> claimed{0};
    std::uint64_t drained = 0;  // the reader's own
    std::atomic<std::uint64_t> lost{0};
    std::array<Slot, kCapacity> slots;
};

Ring& ring() {
    static Ring instance;
    return instance;
}

std::atomic<int>& switchState() {
    // -1: not decided yet; 0 off; 1 on.
    static std::atomic<int> state{-1};
    return state;
}

}  // namespace

const char* name(Stage stage) {
    switch (stage) {
    case Stage::damaged: return "damaged";
    case Stage::noticed: return "noticed";
    case Stage::read: return "read";
    case Stage::converted: return "converted";
    case Stage::pushed: return "pushed";
    case Stage::submitted: return "submitted";
    case Stage::coded: return "coded";
    case Stage::encoded: return "encoded";
    case Stage::packetized: return "packetized";
    case Stage::firstPacket: return "firstPacket";
    case Stage::lastPacket: return "lastPacket";
    case Stage::decoding: return "decoding";
    case Stage::decoded: return "decoded";
    }
    return "unknown";
}

bool enabled() {
    int state = switchState().load(std::memory_order_relaxed);
    if (state < 0) {
        const char* value = std::getenv("MORLANE_FRAME_TRACE");
        state = value && std::strcmp(value, "1") == 0 ? 1 : 0;
        int expected = -1;
        if (!switchState().compare_exchange_strong(expected, state)) state = expected;
    }
    return state == 1;
}

void setEnabled(bool on) { switchState().store(on ? 1 : 0); }

std::int64_t nowUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

void record(Stage stage, std::int64_t readUs, std::int64_t frameUs, std::uint32_t rtp, bool hasRtp, std::int64_t atUs) {
    if (!enabled()) return;
    Ring& r = ring();
    const std::uint64_t claim = r.claimed.fetch_add(1, std::memory_order_relaxed);
    Slot& slot = r.slots[claim & (kCapacity - 1)];
    slot.sequence.store(0, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    slot.stage.store(static_cast<std::uint8_t>(stage), std::memory_order_relaxed);
    slot.readUs.store(readUs, std::memory_order_relaxed);
    slot.frameUs.store(frameUs, std::memory_order_relaxed);
    slot.rtp.store(rtp, std::memory_order_relaxed);
    slot.hasRtp.store(hasRtp, std::memory_order_relaxed);
    slot.atUs.store(atUs, std::memory_order_relaxed);
    slot.sequence.store(claim + 1, std::memory_order_release);
}

std::size_t drain(Entry* out, std::size_t capacity) {
    Ring& r = ring();
    const std::uint64_t end = r.claimed.load(std::memory_order_acquire);
    if (end - r.drained > kCapacity) {
        r.lost.fetch_add(end - kCapacity - r.drained, std::memory_order_relaxed);
        r.drained = end - kCapacity;
    }
    std::size_t count = 0;
    while (r.drained < end && count < capacity) {
        const std::uint64_t claim = r.drained;
        Slot& slot = r.slots[claim & (kCapacity - 1)];
        if (slot.sequence.load(std::memory_order_acquire) != claim + 1) {
            // Still being written: leave it and what follows for the next drain, unless a
            // later writer has already taken the slot over (then it is lost).
            if (r.claimed.load(std::memory_order_acquire) - claim > kCapacity) {
                r.lost.fetch_add(1, std::memory_order_relaxed);
                ++r.drained;
                continue;
            }
            break;
        }
        Entry entry;
        entry.stage = static_cast<Stage>(slot.stage.load(std::memory_order_relaxed));
        entry.readUs = slot.readUs.load(std::memory_order_relaxed);
        entry.frameUs = slot.frameUs.load(std::memory_order_relaxed);
        entry.rtp = slot.rtp.load(std::memory_order_relaxed);
        entry.hasRtp = slot.hasRtp.load(std::memory_order_relaxed);
        entry.atUs = slot.atUs.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        ++r.drained;
        if (slot.sequence.load(std::memory_order_relaxed) != claim + 1) {
            r.lost.fetch_add(1, std::memory_order_relaxed);  // overwritten while read
            continue;
        }
        out[count++] = entry;
    }
    return count;
}

std::uint64_t lost() { return ring().lost.load(std::memory_order_relaxed); }

}  // namespace morlane::FrameTrace
