#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Foundation/Executor.hpp"
#include "Foundation/Uuid.hpp"
#include "RemoteShared/Transfer/TransferEffectLease.hpp"

namespace morlane {

// The small window that shows a link from the phone with Open and Dismiss. Main thread.
class LinkOfferPanel {
public:
    virtual ~LinkOfferPanel() = default;
    // Shows the link; the buttons call `open` and `dismiss`.
    virtual void show(const std::string& url, std::function<void()> open, std::function<void()> dismiss) = 0;
    virtual void close() = 0;
};
using LinkOfferPanelFactory = std::function<std::unique_ptr<LinkOfferPanel>()>;

// Offers a link from the phone to the user; the host never opens one by itself. One offer at a
// time; it ends with Open, Dismiss, the 120 s expiry, the next offer or the owner's dismiss.
// Main thread (`main`); the buttons and the expiry hold the offer weakly.
class HostLinkOffer : public std::enable_shared_from_this<HostLinkOffer> {
public:
    static constexpr std::chrono::seconds expiry{120};

    // `opener` opens a link (the desktop's default browser in the application).
    HostLinkOffer(Executor& main, LinkOfferPanelFactory makePanel, std::function<bool(const std::string&)> opener);
    ~HostLinkOffer();

    Uuid present(const std::string& url, std::shared_ptr<TransferEffectLease> lease, std::function<bool()> authorized);
    void openOffer(const Uuid& id);
    // With none, dismisses whatever is shown; with an id, only that offer.
    void dismiss(const std::optional<Uuid>& id);

    const std::optional<Uuid>& currentID() const { return currentID_; }

private:
    Executor& main_;
    LinkOfferPanelFactory makePanel_;
    std::function<bool(const std::string&)> opener_;
    std::unique_ptr<LinkOfferPanel> panel_;
    std::optional<TimerHandle> expiry_;
    std::shared_ptr<TransferEffectLease> lease_;
    std::function<bool()> authorized_;
    std::optional<std::string> url_;
    std::optional<Uuid> currentID_;
};

}  // namespace morlane
