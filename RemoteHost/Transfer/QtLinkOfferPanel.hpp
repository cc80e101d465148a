#pragma once

#include <QPointer>

#include "RemoteHost/Transfer/HostLinkOffer.hpp"

class QWidget;

namespace morlane {

// The link offer as a small floating tool window in the top-right corner of the screen,
// shown without taking the focus. Main thread.
class QtLinkOfferPanel final : public LinkOfferPanel {
public:
    ~QtLinkOfferPanel() override;
    void show(const std::string& url, Buttons buttons) override;
    void close() override;

    static LinkOfferPanelFactory factory();
    // Opens a link with the desktop's default handler (no shell involved).
    static bool openLink(const std::string& url);

private:
    QPointer<QWidget> window_;
};

}  // namespace morlane
