/*
 * Decides for the desktop what a FileTransferEngine may do: it admits or refuses offered files,
 * shows a picker when the phone asks for one, and hands links to the link offer. Frames enter
 * through receive, and the engine calls back through the closures set in install. State stays on
 * the main thread, while folder and disk work goes to the destination queue and comes back by a
 * post. Permission can change during that trip or while a picker is open, so refusal is asked
 * again afterwards, and the lease and generation expose work begun before a revoke or reset.
 */
#include "RemoteHost/Transfer/HostFileTransferService.hpp"

#include <cerrno>

#include <sys/statvfs.h>

#include "Foundation/Clock.hpp"
#include "Foundation/Log.hpp"
#include "Foundation/Paths.hpp"
#include "RemoteShared/Records/WebLink.hpp"
#include "RemoteShared/Transfer/FileHandleByteSource.hpp"
#include "RemoteShared/Transfer/FolderFileSink.hpp"

namespace morlane {

namespace {

const Log& sessionLog() {
    static const Log log("session");
    return log;
}

constexpr const char* kSupersededLine = "file refused: superseded (session reset while admitting)";

// The type identifier a picked file is offered with, from its extension: the common types a
// phone opens; none for anything else.
std::optional<std::string> typeIdentifier(const std::filesystem::path& file) {
    static const std::pair<const char*, const char*> known[] = {
        {"pdf", "com.adobe.pdf"},       {"png", "public.png"},        {"jpg", "public.jpeg"},
        {"jpeg", "public.jpeg"},        {"gif", "com.compuserve.gif"}, {"heic", "public.heic"},
        {"txt", "public.plain-text"},   {"md", "net.daringfireball.markdown"},
        {"html", "public.html"},        {"csv", "public.comma-separated-values-text"},
        {"json", "public.json"},        {"zip", "public.zip-archive"}, {"mp4", "public.mpeg-4"},
        {"mov", "com.apple.quicktime-movie"}, {"mp3", "public.mp3"},  {"wav", "com.microsoft.waveform-audio"},
        {"doc", "com.microsoft.word.doc"}, {"docx", "org.openxmlformats.wordprocessingml.document"},
        {"xlsx", "org.openxmlformats.spreadsheetml.sheet"},
        {"pptx", "org.openxmlformats.presentationml.presentation"},
    };
    // extension() keeps the dot, so a name without an extension gives an empty string and one
    // ending in a dot gives "."; both yield none. "Scan.JPG" gives ".JPG", then "JPG", then "jpg",
    // and is offered as public.jpeg.
    std::string extension = file.extension().string();
    if (extension.size() < 2) return std::nullopt;
    extension = extension.substr(1);
    for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [ext, type] : known)
        if (extension == ext) return type;
    return std::nullopt;
}

}  // namespace

// Building takes two steps because weak_from_this is empty until a shared_ptr owns the object. A
// service made by its constructor alone has an engine without the closures from install.
std::shared_ptr<HostFileTransferService> HostFileTransferService::make(Executor& main, Executor& destinationQueue,
                                                                       Parts parts) {
    auto service = std::make_shared<HostFileTransferService>(main, destinationQueue, std::move(parts));
    service->install();
    return service;
}

HostFileTransferService::HostFileTransferService(Executor& main, Executor& destinationQueue, Parts parts)
    : main_(main), destinationQueue_(destinationQueue), parts_(std::move(parts)) {
    if (!parts_.clock) parts_.clock = [] { return Clock::system().uptimeSeconds(); };
    engine_ = FileTransferEngine::make(true, parts_.clock, parts_.io, main_);
}

HostFileTransferService::~HostFileTransferService() {
    if (panel_) panel_->cancel();
}

// The closures hold the service weakly: it owns the engine, so strong captures would form a cycle.
// sharedEngine lets the engine outlive the service, and an offer arriving then is still answered,
// with notAllowed.
void HostFileTransferService::install() {
    const std::weak_ptr<HostFileTransferService> weak = weak_from_this();
    engine_->admit = [weak](const FileTransferOffer& offer, FileTransferEngine::AdmissionCompletion answer) {
        if (auto self = weak.lock()) return self->admit(offer, std::move(answer));
        answer(FileTransferStatus::notAllowed);
    };
    engine_->onRequest = [weak](const std::string& id) {
        if (auto self = weak.lock()) self->presentPicker(id);
    };
    // Closes the picker only if it was opened for this very request; a cancel for another id, such
    // as one answered busy, leaves it open.
    engine_->onRequestCancelled = [weak](const std::string& id) {
        auto self = weak.lock();
        if (self && self->panel_ && self->panelTransfer_ == id) self->closePanel();
    };
    engine_->onLink = [weak](const std::string& id, const std::string& link) {
        if (auto self = weak.lock()) self->receiveLink(id, link);
    };
    engine_->onFinish = [weak](const FileTransferFinish& finish) {
        auto self = weak.lock();
        if (!self || finish.direction != FileTransferDirection::incoming || finish.status != FileTransferStatus::stored ||
            !finish.savedURL || !self->parts_.notifier)
            return;
        self->parts_.notifier->announceReceived(*finish.savedURL);
    };
    // Partial files of transfers that a crash or a kill cut off are never committed: sweep
    // our own stale ones once at start.
    destinationQueue_.post([destination = parts_.destination] {
        if (const auto folder = destination ? destination() : std::nullopt)
            FolderFileSink::sweepStalePartials(*folder);
    });
}

std::optional<std::filesystem::path> HostFileTransferService::defaultDestination() {
    const auto downloads = paths::downloads();
    if (downloads.empty()) return std::nullopt;
    return downloads / "Morlane";
}

// Answers the phone through the engine's control sender for outcomes decided here. Without a
// sender the result is dropped.
void HostFileTransferService::sendResult(const std::string& transfer, FileTransferStatus status,
                                         std::optional<std::string> reason) {
    if (!engine_->sendControl) return;
    FileFrame f;
    f.op = "result";
    f.transfer = transfer;
    f.status = std::string(rawValue(status));
    f.reason = std::move(reason);
    engine_->sendControl(f);
}

void HostFileTransferService::receive(const FileFrame& frame, bool current) {
    if (!current) return;
    // New work is turned down before the engine sees it, with the reason word added. Frames with
    // other ops pass even while transfers are refused, so the engine still hears about transfers
    // it already has.
    if (frame.op == "offer" || frame.op == "request" || frame.op == "link") {
        if (const auto refused = refusal()) return sendResult(frame.transfer, *refused, refusalReason());
    }
    engine_->receive(frame);
}

// Admission ---------------------------------------------------------------------------------

void HostFileTransferService::admit(const FileTransferOffer& offer, FileTransferEngine::AdmissionCompletion answer) {
    if (refusal()) return answer(refusal().value_or(FileTransferStatus::notAllowed));
    const auto folder = parts_.destination ? parts_.destination() : std::nullopt;
    if (!folder) return answer(FileTransferStatus::denied);
    // Two marks of the present authority go along: the lease is checked on the destination queue,
    // the generation back on the main thread. A revoke before the queued work starts means no
    // folder or partial file is made; one during prepareSink means the finished sink is discarded.
    const Uuid generation = authorityGeneration_;
    auto lease = effectLease_;
    destinationQueue_.post([weak = weak_from_this(), &main = main_, offer, folder = *folder, generation, lease,
                            answer = std::move(answer)]() mutable {
        if (!lease->isActive()) {
            sessionLog().error(kSupersededLine);
            main.post([answer = std::move(answer)] { answer(FileTransferStatus::notAllowed); });
            return;
        }
        auto result = prepareSink(offer, folder);
        main.post([weak, generation, result = std::move(result), answer = std::move(answer)]() mutable {
            // A sink turned away must be discarded here, because the engine never receives it and
            // cannot remove its partial file. A result holding a status needs nothing.
            const auto discard = [&result] {
                if (auto* sink = std::get_if<std::shared_ptr<FileByteSink>>(&result)) (*sink)->discard();
            };
            auto self = weak.lock();
            if (!self || self->authorityGeneration_ != generation) {
                sessionLog().error(kSupersededLine);
                discard();
                return answer(FileTransferStatus::notAllowed);
            }
            // Permission can be withdrawn without a new generation, so refusal is asked once more
            // before the sink is handed over.
            if (const auto refused = self->refusal()) {
                discard();
                return answer(*refused);
            }
            answer(std::move(result));
        });
    });
}

HostFileTransferService::SinkResult HostFileTransferService::prepareSink(const FileTransferOffer& offer,
                                                                         const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return FolderFileSink::statusForErrno(ec.value());
    struct statvfs volume {};
    // f_bavail counts blocks open to unprivileged users, in units of f_frsize. With 20000 blocks
    // of 4096 bytes, 81920000 are available: an offer of 29000000 plus the margin of 52428800
    // needs 81428800 and passes, while one of 30000000 needs 82428800 and gets diskFull. If
    // statvfs fails, the check is skipped.
    if (::statvfs(folder.c_str(), &volume) == 0) {
        const auto available = static_cast<unsigned long long>(volume.f_bavail) * volume.f_frsize;
        if (available < static_cast<unsigned long long>(offer.bytes + freeSpaceMargin)) return FileTransferStatus::diskFull;
    }
    try {
        return std::make_shared<FolderFileSink>(folder, folder, offer.name, offer.transfer, nullptr);
    } catch (...) {
        return FolderFileSink::status(std::current_exception());
    }
}

// The phone's request for a file --------------------------------------------------------------

void HostFileTransferService::presentPicker(const std::string& transfer) {
    if (const auto refused = refusal()) return sendResult(transfer, *refused, refusalReason());
    if (panel_) return sendResult(transfer, FileTransferStatus::busy);
    if (!parts_.makePicker) return sendResult(transfer, FileTransferStatus::unsupported);
    // Both members are set before present, since the completion compares its picker with panel_
    // and ignores the file on a mismatch.
    panel_ = parts_.makePicker();
    panelTransfer_ = transfer;
    HostFilePicker* panel = panel_.get();
    panel->present([weak = weak_from_this(), panel, transfer](std::optional<std::filesystem::path> file) {
        auto self = weak.lock();
        // The raw pointer only tells pickers apart and is not dereferenced here. A mismatch means
        // this picker was already closed or replaced.
        if (!self || self->panel_.get() != panel) return;
        // The picker is finished with; it is released once its completion has returned.
        self->main_.post([released = std::shared_ptr<HostFilePicker>(std::move(self->panel_))] {});
        self->panelTransfer_.reset();
        self->picked(file, transfer);
    });
}

void HostFileTransferService::picked(const std::optional<std::filesystem::path>& file, const std::string& transfer) {
    if (!file) return sendResult(transfer, FileTransferStatus::cancelled);
    // The picker may have stood open for long, so permission is asked again before the file is
    // opened.
    if (const auto refused = refusal()) return sendResult(transfer, *refused, refusalReason());
    std::shared_ptr<FileByteSource> source;
    try {
        source = std::make_shared<FileHandleByteSource>(*file, [] {});
    } catch (const FileTransferError& e) {
        return sendResult(transfer, e.status);
    } catch (...) {
        return sendResult(transfer, FileTransferStatus::unreadable);
    }
    // The send reuses the id of the phone's request. A status in the answer means the send was
    // refused and must be reported; otherwise the engine carries on and nothing is sent from here.
    const auto sent = engine_->send(source, file->filename().string(), typeIdentifier(*file), transfer);
    if (const auto* status = std::get_if<FileTransferStatus>(&sent)) sendResult(transfer, *status);
}

void HostFileTransferService::closePanel() {
    auto panel = std::move(panel_);
    panelTransfer_.reset();
    if (panel) panel->cancel();
}

// Links ---------------------------------------------------------------------------------------

void HostFileTransferService::receiveLink(const std::string& transfer, const std::string& link) {
    if (refusal()) return sendResult(transfer, FileTransferStatus::notAllowed);
    if (!WebLink::parse(link)) return sendResult(transfer, FileTransferStatus::invalid);
    // A link is only offered: nothing reaches the clipboard or a browser until the owner picks
    // Copy or Open in the panel. Without a panel nobody can choose, so nothing is offered.
    if (!parts_.linkOffer) return sendResult(transfer, FileTransferStatus::unsupported);
    // The offer keeps the lease of this moment. Its check fails once renewAuthority has swapped
    // the lease, even if transfers are allowed again by then, so an old link cannot be used under
    // new permission.
    const auto lease = effectLease_;
    const std::weak_ptr<HostFileTransferService> weak = weak_from_this();
    linkOfferID_ = parts_.linkOffer->present(
        link, lease,
        [weak, lease] {
            auto self = weak.lock();
            return self && self->effectLease_ == lease && !self->refusal();
        },
        [weak](const std::string& url, std::shared_ptr<TransferEffectLease> copyLease) {
            if (auto self = weak.lock()) self->copyLink(url, std::move(copyLease));
        });
    sendResult(transfer, FileTransferStatus::offered);
}

void HostFileTransferService::copyLink(const std::string& link, std::shared_ptr<TransferEffectLease> lease) {
    const ClipboardPayload payload{ClipboardKind::url, link};
    if (clipboardWriter) return clipboardWriter(payload, std::move(lease));
    if (!parts_.pasteboard) return;
    destinationQueue_.post([lease = std::move(lease), pasteboard = parts_.pasteboard, payload] {
        // The write goes through the lease, so a revoke that comes after the click can still stop
        // it.
        lease->performIfActive([&] { pasteboard->write(payload); });
    });
}

// Revoke and reset ----------------------------------------------------------------------------

void HostFileTransferService::renewAuthority() {
    // The old lease is revoked before it is replaced, because queued work holds that same object
    // and must see the change.
    effectLease_->revoke();
    effectLease_ = TransferEffectLease::make();
    // The id guard matters: dismiss with none would close whatever offer is shown. An id whose
    // offer has already ended matches nothing.
    if (linkOfferID_ && parts_.linkOffer) parts_.linkOffer->dismiss(linkOfferID_);
    linkOfferID_.reset();
    authorityGeneration_ = Uuid::random();
}

void HostFileTransferService::revoke() {
    renewAuthority();
    // Copied first because closePanel clears panelTransfer_, and the phone is still owed an answer
    // to its request.
    const auto noted = panelTransfer_;
    if (panel_) closePanel();
    engine_->cancelAll(FileTransferStatus::notAllowed, true);
    if (noted) sendResult(*noted, FileTransferStatus::notAllowed);
}

// Unlike revoke, this sends no result for an open picker and leaves running transfers to the
// engine's own reset.
void HostFileTransferService::reset() {
    renewAuthority();
    if (panel_) closePanel();
    engine_->reset();
}

}  // namespace morlane
