#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Foundation/Executor.hpp"
#include "Foundation/Uuid.hpp"
#include "RemoteShared/Transfer/TransferEffectLease.hpp"

namespace morlane {

// The small window that shows a link from the phone with Open, Copy and Dismiss. Main thread.
class LinkOfferPanel {
public:
    struct Buttons {
        std::function<void()> open;
        std::function<void()> copy;
        std::function<void()> dismiss;
    };
    virtual ~LinkOfferPanel() = default;
    // Shows the link; each button calls its closure.
    virtual void show(const std::string& url, Buttons buttons) = 0;
    virtual void close() = 0;
};
using LinkOfferPanelFactory = std::function<std::unique_ptr<LinkOfferPanel>()>;

// Offers a link from the phone to the user; the host never opens or copies one by itself. One
// offer at a time; it ends with Open, Copy, Dismiss, the 120 s expiry, the next offer or the
// owner's dismiss.
// Main thread (`main`); the buttons and the expiry hold the offer weakly.
class HostLinkOffer : public std::enable_shared_from_this<HostLinkOffer> {
public:
    static constexpr std::chrono::seconds expiry{120};

    // `opener` opens a link (the desktop's default browser in the application).
    HostLinkOffer(Executor& main, LinkOfferPanelFactory makePanel, std::function<bool(const std::string&)> opener);
    ~HostLinkOffer();

    // `copy` puts the link on the clipboard (under the lease); Copy calls it once the offer is
    // still the current one and authorised, as Open does the opener.
    Uuid present(const std::string& url, std::shared_ptr<TransferEffectLease> lease, std::function<bool()> authorized,
                 std::function<void(const std::string&, std::shared_ptr<TransferEffectLease>)> copy = nullptr);
    void openOffer(const Uuid& id);
    void copyOffer(const Uuid& id);
    // With none, dismisses whatever is shown; with an id, only that offer.
    void dismiss(const std::optional<Uuid>& id);

    const std::optional<Uuid>& currentID() const { return currentID_; }

private:
    // Whether offer `id` may take effect now: current, its lease active and still authorised.
    bool usable(const Uuid& id) const;

    Executor& main_;
    LinkOfferPanelFactory makePanel_;
    std::function<bool(const std::string&)> opener_;
    std::unique_ptr<LinkOfferPanel> panel_;
    std::optional<TimerHandle> expiry_;
    std::shared_ptr<TransferEffectLease> lease_;
    std::function<bool()> authorized_;
    std::function<void(const std::string&, std::shared_ptr<TransferEffectLease>)> copy_;
    std::optional<std::string> url_;
    std::optional<Uuid> currentID_;
};

}  // namespace morlane
