/*
 * Shows one link at a time and lets the user open, copy or dismiss it. present stores the offer
 * under a fresh id that the buttons and the expiry timer carry, so a late click or timer from an
 * earlier offer does nothing. Open and Copy must pass usable, and both end in dismiss, which
 * clears the stored offer.
 */
#include "RemoteHost/Transfer/HostLinkOffer.hpp"

namespace morlane {

HostLinkOffer::HostLinkOffer(Executor& main, LinkOfferPanelFactory makePanel,
                             std::function<bool(const std::string&)> opener)
    : main_(main), makePanel_(std::move(makePanel)), opener_(std::move(opener)) {}

HostLinkOffer::~HostLinkOffer() {
    if (expiry_) expiry_->cancel();
}

Uuid HostLinkOffer::present(const std::string& url, std::shared_ptr<TransferEffectLease> lease,
                            std::function<bool()> authorized,
                            std::function<void(const std::string&, std::shared_ptr<TransferEffectLease>)> copy) {
    dismiss(std::nullopt);
    const Uuid id = Uuid::random();
    currentID_ = id;
    url_ = url;
    lease_ = std::move(lease);
    authorized_ = std::move(authorized);
    copy_ = std::move(copy);
    if (makePanel_) {
        panel_ = makePanel_();
        const std::weak_ptr<HostLinkOffer> weak = weak_from_this();
        LinkOfferPanel::Buttons buttons;
        buttons.open = [weak, id] {
            if (auto self = weak.lock()) self->openOffer(id);
        };
        if (copy_) {
            buttons.copy = [weak, id] {
                if (auto self = weak.lock()) self->copyOffer(id);
            };
        }
        buttons.dismiss = [weak, id] {
            if (auto self = weak.lock()) self->dismiss(id);
        };
        panel_->show(url, std::move(buttons));
    }
    expiry_ = main_.postAfter(expiry, [weak = weak_from_this(), id] {
        if (auto self = weak.lock()) self->dismiss(id);
    });
    return id;
}

bool HostLinkOffer::usable(const Uuid& id) const {
    // Asked at the click, not just when shown, since the lease may be revoked while the panel is
    // open.
    return currentID_ == id && lease_ && lease_->isActive() && authorized_ && authorized_() && url_;
}

void HostLinkOffer::openOffer(const Uuid& id) {
    if (!usable(id)) return;
    // Must come before dismiss, which clears url_.
    if (opener_) opener_(*url_);
    dismiss(id);
}

void HostLinkOffer::copyOffer(const Uuid& id) {
    if (!usable(id) || !copy_) return;
    copy_(*url_, lease_);
    dismiss(id);
}

void HostLinkOffer::dismiss(const std::optional<Uuid>& id) {
    if (id && id != currentID_) return;
    // State is cleared before the panel closes, so a close that led back here with the same id
    // would find no current offer and return.
    currentID_.reset();
    lease_.reset();
    authorized_ = nullptr;
    copy_ = nullptr;
    url_.reset();
    if (expiry_) expiry_->cancel();
    expiry_.reset();
    if (auto panel = std::move(panel_)) panel->close();
}

}  // namespace morlane
