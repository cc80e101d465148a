/*
 * Moves clipboard text between the phone and this computer: pushed frames are assembled and
 * written, pulls are read and sent back in chunks, and automatic sync polls for local changes.
 * Service state lives on the main executor, while clipboard calls run on queue_ and post their
 * results back. Leases stop queued work whose session has ended, and generation counters drop
 * results that arrive too late. Pull replies and automatic sends share one outbox, so only one of
 * them goes out at a time.
 */
#include "RemoteHost/Transfer/HostClipboardService.hpp"

#include "Foundation/Clock.hpp"
#include "Foundation/Uuid.hpp"
#include "RemoteShared/Records/ClipboardChunker.hpp"

namespace morlane {

namespace {

constexpr std::size_t kReadLimit = static_cast<std::size_t>(ClipboardFrame::maxTextBytes);
// Two frames per 10 ms step comes to about 200 frames a second at the fastest, before the
// transport's buffered amount is taken into account.
constexpr auto kPacerInterval = std::chrono::milliseconds(10);
constexpr auto kMaintenanceInterval = std::chrono::milliseconds(500);
constexpr auto kCopyPollInterval = std::chrono::milliseconds(40);
constexpr std::int64_t kFramesPerStep = 2;

// Keeps fractions of a second: 0.25 becomes 250,000,000 ns.
std::chrono::nanoseconds seconds(double s) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

std::string digestOf(const std::string& text) { return ClipboardChunker::digest(asBytes(text)); }

// Drops the hyphens, so a 36-character UUID becomes 32 hex digits.
std::string newTransferID() {
    std::string text = Uuid::random().lowercaseString();
    std::erase(text, '-');
    return text;
}

}  // namespace

// The service must be owned by a shared_ptr: its callbacks go through weak_from_this(), which
// would be empty otherwise, and they would do nothing.
std::shared_ptr<HostClipboardService> HostClipboardService::make(Executor& main, Executor& queue,
                                                                 std::shared_ptr<HostPasteboardAccess> pasteboard,
                                                                 std::function<double()> clock, Settings settings) {
    if (!clock) clock = [] { return Clock::system().uptimeSeconds(); };
    return std::make_shared<HostClipboardService>(main, queue, std::move(pasteboard), std::move(clock), settings);
}

HostClipboardService::HostClipboardService(Executor& main, Executor& queue, std::shared_ptr<HostPasteboardAccess> pasteboard,
                                           std::function<double()> clock, Settings settings)
    : main_(main), queue_(queue), pasteboard_(std::move(pasteboard)), clock_(std::move(clock)), settings_(settings) {}

// Work already on the queue may still run after this. It holds its own shared pasteboard, leases
// and baseline, and reaches the service only through a weak pointer; the two executors are held by
// reference and must outlive it.
HostClipboardService::~HostClipboardService() {
    for (auto* timer : {&pacer_, &maintenance_, &automaticTimer_})
        if (*timer) (*timer)->stop();
    if (pullTimeout_) pullTimeout_->cancel();
}

// Answers ------------------------------------------------------------------------------------

void HostClipboardService::reply(const std::string& transfer, ClipboardStatus status) {
    // With an invalid transfer ID or no transport the answer is silently dropped.
    if (!ClipboardTransferID::isValid(transfer) || !transport) return;
    ClipboardFrame f;
    f.op = "result";
    f.transfer = transfer;
    f.status = std::string(rawValue(status));
    transport(f);
}

void HostClipboardService::receive(const ClipboardFrame& frame, bool allowed) {
    if (!allowed) {
        // Permission can be withdrawn in the middle of a push, so the part already assembled under
        // this ID is thrown away. A different transfer in progress is left alone.
        if (assembler_.transfer == frame.transfer) assembler_ = ClipboardAssembler{};
        return reply(frame.transfer, ClipboardStatus::notAllowed);
    }
    if (frame.op == "push") return receivePush(frame);
    if (frame.op == "pull") return receivePull(frame);
    reply(frame.transfer, ClipboardStatus::invalid);
}

// Push ---------------------------------------------------------------------------------------

void HostClipboardService::cancelAutomaticWork() {
    automaticLease_->revoke();
    automaticLease_ = TransferEffectLease::make();
    ++automaticGeneration_;
    if (automaticOutbox_) {
        outbox_ = ClipboardOutbox{};
        automaticOutbox_ = false;
        stopPacer();
    }
}

void HostClipboardService::receivePush(const ClipboardFrame& frame) {
    // Only a valid first frame displaces automatic work; a malformed one must not. Either way the
    // frame goes on to accept(), whose outcome decides the answer.
    if (frame.index == 0) {
        bool valid = true;
        try {
            frame.validate();
        } catch (...) {
            valid = false;
        }
        if (valid) cancelAutomaticWork();
    }
    const auto outcome = assembler_.accept(frame, clock_());
    // More frames are due, so the timer must run to expire the push if the phone stops sending.
    if (std::holds_alternative<ClipboardAssembler::Progress>(outcome)) return scheduleMaintenance();
    if (const auto* failed = std::get_if<ClipboardAssembler::Failed>(&outcome))
        return reply(failed->transfer, ClipboardStatus::invalid);
    const auto& complete = std::get<ClipboardAssembler::Complete>(outcome);
    // Remembered before the write so that automatic sync does not send the phone its own text
    // back.
    automaticDigest_ = digestOf(complete.payload.text);
    const std::uint64_t generation = generation_;
    writeOnQueue(complete.payload, effectLease_,
                 [weak = weak_from_this(), &main = main_, generation, transfer = complete.transfer](bool written) {
                     main.post([weak, generation, transfer, written] {
                         auto self = weak.lock();
                         if (!self || self->generation_ != generation) return;
                         self->reply(transfer, written ? ClipboardStatus::stored : ClipboardStatus::invalid);
                     });
                 });
}

void HostClipboardService::writeOnQueue(const ClipboardPayload& payload, const Lease& lease,
                                        std::function<void(bool)> written) {
    queue_.post([pasteboard = pasteboard_, observation = automaticObservation_, payload, lease,
                 written = std::move(written)] {
        // The outer optional tells whether the lease was still active, the inner bool whether the
        // write succeeded.
        const auto result = lease->performIfActive([&] { return pasteboard->write(payload); });
        if (!result) return;  // revoked: nothing written, nothing answered
        // Noting the new change count makes the next poll see no change. The digest covers a later
        // count change that still carries the same text.
        if (*result && observation) {
            observation->changeCount = pasteboard->changeCount();
            observation->phoneDigest = digestOf(payload.text);
        }
        if (written) written(*result);
    });
}

// Runs under the caller's lease and sends no reply, so a caller that wants to stop the write must
// revoke that lease.
void HostClipboardService::writeFromPhone(const ClipboardPayload& payload, std::shared_ptr<TransferEffectLease> lease) {
    cancelAutomaticWork();
    automaticDigest_ = digestOf(payload.text);
    writeOnQueue(payload, lease, nullptr);
}

// One timer serves the assembler and stops itself once no push is in progress. It looks every 500
// ms, so an expiry may be answered up to that much late.
void HostClipboardService::scheduleMaintenance() {
    if (maintenance_) return;
    maintenance_ = RepeatingTimer::start(main_, kMaintenanceInterval, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        if (const auto expired = self->assembler_.expire(self->clock_())) self->reply(*expired, ClipboardStatus::invalid);
        if (!self->assembler_.transfer && self->maintenance_) {
            self->maintenance_->stop();
            self->maintenance_.reset();
        }
    });
}

// Pull ---------------------------------------------------------------------------------------

void HostClipboardService::receivePull(const ClipboardFrame& frame) {
    const std::string transfer = frame.transfer;
    // One pull at a time, and none while frames remain: with 5 frames and position 3, two are
    // still to go and the answer is busy.
    if (pendingRead_ || outbox_.position < outbox_.frames.size()) return reply(transfer, ClipboardStatus::busy);
    pendingRead_ = transfer;
    const std::uint64_t generation = generation_;
    // Whichever comes first, this timeout or the read, clears pendingRead_ and answers; the other
    // then finds a different value there and does nothing. That is why the timer need not be
    // cancelled when the read succeeds.
    pullTimeout_ = main_.postAfter(seconds(settings_.readTimeout), [weak = weak_from_this(), generation, transfer] {
        auto self = weak.lock();
        if (!self || self->generation_ != generation || self->pendingRead_ != transfer) return;
        self->pendingRead_.reset();
        self->reply(transfer, ClipboardStatus::busy);
    });

    const auto finish = [weak = weak_from_this(), &main = main_, generation, transfer](HostPasteboardRead read) {
        main.post([weak, generation, transfer, read = std::move(read)] {
            auto self = weak.lock();
            if (!self || self->generation_ != generation || self->pendingRead_ != transfer) return;
            self->pendingRead_.reset();
            self->deliver(read, transfer);
        });
    };
    const bool afterCopy = frame.afterCopy.value_or(false);
    queue_.post([lease = effectLease_, baseline = baseline_, pasteboard = pasteboard_, afterCopy, finish,
                 clock = clock_, copyWait = settings_.copyWait, &queue = queue_] {
        if (!lease->isActive()) return;
        // Without a count noted by prepareForCopyShortcut() there is nothing to compare with, so
        // the clipboard is read at once.
        if (!afterCopy || !baseline->changeCount) {
            auto read = pasteboard->read(kReadLimit);
            if (afterCopy) baseline->changeCount.reset();
            return finish(std::move(read));
        }
        // Wait for the copy shortcut to change the clipboard, looking every 40 ms. The step
        // refers to itself weakly: only the next scheduled look keeps it, so whichever way the
        // wait ends (read, unchanged, or a revoked lease) the step and all it holds are freed.
        const std::int64_t before = *baseline->changeCount;
        // With the clock at 20.0 and a copyWait of 1.0 the wait ends at 21.0. The clock is called
        // here on the queue and elsewhere on the main executor, so it must work from both.
        const double deadline = clock() + copyWait;
        auto look = std::make_shared<std::function<void()>>();
        *look = [self = std::weak_ptr(look), lease, baseline, pasteboard, before, deadline, clock, finish, &queue] {
            if (!lease->isActive()) return;
            // With 7 noted before the shortcut, a count of 8 leads to a read, while 7 past the
            // deadline answers unchanged. The count is taken before the deadline check, so a
            // change seen on the last look still counts.
            const bool changed = pasteboard->changeCount() != before;
            if (!changed && clock() < deadline) {
                queue.postAfter(kCopyPollInterval, [next = self.lock()] { (*next)(); });
                return;
            }
            HostPasteboardRead read = changed ? pasteboard->read(kReadLimit) : HostPasteboardRead{ClipboardStatus::unchanged};
            // A baseline serves one pull; the next copy shortcut must note its own.
            baseline->changeCount.reset();
            finish(std::move(read));
        };
        (*look)();
    });
}

// Sends a refused read on as its status; otherwise cuts the text into frames under the pull's own
// transfer ID and starts sending. Text the chunker will not take is answered with a status instead
// of frames.
void HostClipboardService::deliver(const HostPasteboardRead& read, const std::string& transfer) {
    if (const auto* refused = std::get_if<ClipboardStatus>(&read)) return reply(transfer, *refused);
    try {
        outbox_ = ClipboardOutbox{ClipboardChunker::frames(std::get<ClipboardPayload>(read), "data", transfer), 0};
    } catch (const ClipboardRefusal& refusal) {
        return reply(transfer, refusal.kind == ClipboardRefusal::Kind::tooLarge ? ClipboardStatus::tooLarge
                                                                               : ClipboardStatus::empty);
    } catch (...) {
        return reply(transfer, ClipboardStatus::empty);
    }
    pump();
}

// The caller should wait for the future before sending the shortcut. If the copy lands first, the
// noted count already includes it, and the pull would wait its full time and answer unchanged.
std::shared_future<void> HostClipboardService::prepareForCopyShortcut() {
    auto noted = std::make_shared<std::promise<void>>();
    std::shared_future<void> ready = noted->get_future().share();
    queue_.post([noted, baseline = baseline_, pasteboard = pasteboard_] {
        baseline->changeCount = pasteboard->changeCount();
        noted->set_value();
    });
    return ready;
}

// Sending ------------------------------------------------------------------------------------

void HostClipboardService::stopPacer() {
    if (pacer_) pacer_->stop();
    pacer_.reset();
}

void HostClipboardService::pump() {
    if (automaticOutbox_ && !policyAllows()) return stopAutomaticSync();
    // The batch is a copy, so clearing outbox_ inside the loop does not disturb the iteration.
    const auto batch = outbox_.release(bufferedAmount ? bufferedAmount() : std::nullopt, kFramesPerStep);
    for (const auto& frame : batch) {
        if (frame.automatic == true && !policyAllows()) {
            stopAutomaticSync();
            break;
        }
        if (!transport || !transport(frame)) {
            // A missing or failing transport abandons the rest of the transfer; the emptied outbox
            // then takes the branch below that stops the pacer.
            outbox_ = ClipboardOutbox{};
            break;
        }
    }
    if (outbox_.position < outbox_.frames.size()) {
        if (!pacer_) {
            pacer_ = RepeatingTimer::start(main_, kPacerInterval, [weak = weak_from_this()] {
                if (auto self = weak.lock()) self->pump();
            });
        }
    } else {
        automaticOutbox_ = false;
        stopPacer();
    }
}

// Automatic sync -----------------------------------------------------------------------------

void HostClipboardService::reconcileAutomaticSync(bool allowed, bool peerSupports) {
    if (!allowed || !peerSupports || !policyAllows()) return stopAutomaticSync();
    // Already running: repeated calls must not restart the timer or lose the observed change
    // count.
    if (automaticObservation_) return;
    automaticObservation_ = std::make_shared<AutomaticObservation>();
    automaticLease_ = TransferEffectLease::make();
    automaticTimer_ = RepeatingTimer::start(main_, seconds(settings_.automaticPollInterval), [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->pollAutomaticClipboard();
    });
    // The first poll only records the current count, so text on the clipboard before sync began is
    // not sent.
    pollAutomaticClipboard();
}

// Leaves automaticReadInFlight_ alone, because a read under way clears it when its result reaches
// the main executor. After a quick restart, polls are skipped until then.
void HostClipboardService::stopAutomaticSync() {
    automaticLease_->revoke();
    ++automaticGeneration_;
    if (automaticTimer_) automaticTimer_->stop();
    automaticTimer_.reset();
    automaticObservation_.reset();
    automaticDigest_.reset();
    if (automaticOutbox_) {
        outbox_ = ClipboardOutbox{};
        automaticOutbox_ = false;
        stopPacer();
    }
}

void HostClipboardService::pollAutomaticClipboard() {
    if (!automaticObservation_) return;
    if (!policyAllows()) return stopAutomaticSync();
    // A skipped poll loses nothing: the observed count is untouched, so the change is found on a
    // later tick.
    if (automaticReadInFlight_ || pendingRead_ || outbox_.position < outbox_.frames.size() || assembler_.transfer) return;
    automaticReadInFlight_ = true;
    const std::uint64_t generation = automaticGeneration_;
    queue_.post([weak = weak_from_this(), &main = main_, lease = automaticLease_, generation,
                 observation = automaticObservation_, pasteboard = pasteboard_] {
        std::optional<ClipboardPayload> text;
        const auto result = [&]() -> std::optional<ClipboardPayload> {
            if (!lease->isActive()) return std::nullopt;
            const std::int64_t count = pasteboard->changeCount();
            if (!observation->changeCount || *observation->changeCount == count) {
                observation->changeCount = count;
                return std::nullopt;  // the first look only notes the clipboard's state
            }
            // Stored before the read, so content that cannot be sent is not read again on every
            // tick.
            observation->changeCount = count;
            // The read runs outside the lease's lock: a read has no effect to guard, and a
            // revoke (a reset on the main thread) must never wait for a slow clipboard owner.
            // A lease revoked meanwhile drops the result.
            const auto read = pasteboard->read(kReadLimit);
            // A count that moved during the read means the text may belong to either copy. The
            // older count stays noted, so the next poll sees a difference and reads again.
            if (!lease->isActive() || pasteboard->changeCount() != count) return std::nullopt;
            const auto* payload = std::get_if<ClipboardPayload>(&read);
            if (!payload) return std::nullopt;  // private or unreadable: skipped until it changes
            if (observation->phoneDigest) {
                if (*observation->phoneDigest == digestOf(payload->text)) return std::nullopt;  // came from the phone
                // Different text was copied here, so the phone's text counts as new if it is
                // copied again later.
                observation->phoneDigest.reset();
            }
            return *payload;
        }();
        main.post([weak, generation, result] {
            auto self = weak.lock();
            if (!self) return;
            // Cleared before the checks below; an early return that left it set would block every
            // later poll.
            self->automaticReadInFlight_ = false;
            if (self->automaticGeneration_ != generation || !self->automaticObservation_ || !self->automaticLease_->isActive())
                return;
            if (!self->policyAllows()) return self->stopAutomaticSync();
            if (!result || self->pendingRead_ || self->outbox_.position < self->outbox_.frames.size()) return;
            std::vector<ClipboardFrame> frames;
            try {
                frames = ClipboardChunker::frames(*result, "data", newTransferID());
            } catch (...) {
                return;
            }
            if (frames.front().digest == self->automaticDigest_) return;  // not the same text twice in a row
            // The mark lets pump() check the policy again before each frame, so a transfer stops
            // midway when sync is no longer permitted.
            for (auto& f : frames) f.automatic = true;
            self->automaticDigest_ = frames.front().digest;
            // Set before pump(), which clears it again once the last frame is out.
            self->automaticOutbox_ = true;
            self->outbox_ = ClipboardOutbox{std::move(frames), 0};
            self->pump();
        });
    });
}

// Reset --------------------------------------------------------------------------------------

void HostClipboardService::reset() {
    stopAutomaticSync();
    // Revoking stops queued work that has yet to touch the clipboard, and the new generation drops
    // results and timeouts already heading for the main executor. Both are needed, since a read
    // may have finished before the revoke. New work gets the fresh lease.
    effectLease_->revoke();
    effectLease_ = TransferEffectLease::make();
    ++generation_;
    assembler_ = ClipboardAssembler{};
    outbox_ = ClipboardOutbox{};
    automaticOutbox_ = false;
    pendingRead_.reset();
    stopPacer();
    if (maintenance_) maintenance_->stop();
    maintenance_.reset();
    // The baseline is read and written only on the queue, so it is cleared there too, without a
    // lock.
    queue_.post([baseline = baseline_] { baseline->changeCount.reset(); });
}

}  // namespace morlane
