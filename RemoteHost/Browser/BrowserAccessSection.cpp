/*
 * Builds the settings rows for browser access and wires them to a controller, which handles
 * service and enrollment, and a session, which handles media, display and control. Clicks act on
 * those two objects and then mostly call refresh(), which reads their state back into the widgets.
 * Both objects also call refresh() through their changed callbacks, so the rows follow changes
 * that did not start here. The callbacks hold a plain pointer to this widget and are cleared in
 * the destructor.
 */
#include "RemoteHost/Browser/BrowserAccessSection.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "RemoteHost/Browser/BrowserMediaSession.hpp"
#include "RemoteHost/Browser/BrowserPeerController.hpp"
#include "RemoteHost/Views/HostControls.hpp"
#include "RemoteHost/Views/HostRows.hpp"
#include "RemoteHost/Views/HostSettingsSection.hpp"

namespace morlane {

// The rows are built first, and the callbacks and the first refresh() come last, because refresh()
// uses nearly every widget made here without a null check.
BrowserAccessSection::BrowserAccessSection(std::shared_ptr<BrowserPeerController> controller,
                                           std::shared_ptr<BrowserMediaSession> session,
                                           std::vector<HostDisplay> displays, std::string endpoint, QWidget* parent)
    : QWidget(parent),
      controller_(std::move(controller)),
      session_(std::move(session)),
      displays_(std::move(displays)),
      endpoint_(std::move(endpoint)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    section_ = new HostSettingsSection(tr("Browser access"),
                                       tr("Start the private browser service, choose a display, then enable browser access."),
                                       this);
    layout->addWidget(section_);

    access_ = new HostToggleRow(tr("Browser access"), QString(), false, [this](bool on) {
        if (on) {
            controller_->start(endpoint_);
        } else {
            // Switching off ends the media before the controller stops. It also withdraws control,
            // so switching access on again does not by itself bring back an earlier permission.
            session_->endMedia();
            controller_->stop();
            session_->allowControl = false;
        }
        // The toggle then shows what running() reports, not merely what was clicked.
        refresh();
    });
    access_->setAccessibleName(tr("Browser access"));
    section_->addRow(access_);

    display_ = new QComboBox;
    display_->setAccessibleName(tr("Display for the browser"));
    for (const auto& d : displays_) {
        // A display without a name is listed by its id, for example "Display 3". Items are added
        // in the order of displays_, so a combo index is also an index into that vector.
        display_->addItem(QString::fromStdString(d.name.empty() ? "Display " + std::to_string(d.id) : d.name));
    }
    // Connected after the items are added, so the automatic selection of the first item does not
    // reach this handler. The lower bound matters because Qt reports index -1 when nothing is
    // selected.
    QObject::connect(display_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index >= 0 && static_cast<std::size_t>(index) < displays_.size()) {
            session_->display = displays_[static_cast<std::size_t>(index)];
        }
    });
    // Sets the session to the item the combo box already shows, since that selection happened
    // before the connection was made. With no displays the session's value is left as it was.
    if (!displays_.empty()) session_->display = displays_.front();
    section_->addRow(new HostSettingsRow(tr("Display"), QString(), "", display_));

    control_ = new HostToggleRow(tr("Allow control"), tr("The browser may move the pointer and type."), false,
                                 [this](bool on) {
                                     session_->allowControl = on;
                                     refresh();
                                 });
    control_->setAccessibleName(tr("Allow control"));
    section_->addRow(control_);

    code_ = new QLabel;
    // The text is the accessible name; the description says what it is.
    code_->setAccessibleDescription(tr("Enrollment code"));
    // Lets the owner select the code with the mouse and copy it.
    code_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    newCode_ = new HostButton(tr("New code"), HostButtonKind::plate, 28);
    QObject::connect(newCode_, &QAbstractButton::clicked, this, [this] {
        controller_->offerEnrollment();
        refresh();
    });
    auto* codeBox = new QWidget;
    auto* codeLayout = new QHBoxLayout(codeBox);
    codeLayout->setContentsMargins(0, 0, 0, 0);
    codeLayout->addWidget(code_);
    codeLayout->addWidget(newCode_);
    section_->addRow(new HostSettingsRow(tr("Enrollment code"), QString(), "", codeBox));

    // This block holds the whole approval question; refresh() shows it only while the controller
    // has a pending approval.
    pending_ = new QWidget;
    auto* pendingLayout = new QVBoxLayout(pending_);
    auto* ask = new QLabel(tr("A browser asks to enroll. Approve only if this fingerprint matches the one the page shows:"));
    ask->setWordWrap(true);
    fingerprint_ = new QLabel;
    // The text is the accessible name; the description says what it is.
    fingerprint_->setAccessibleDescription(tr("Browser key fingerprint"));
    fingerprint_->setWordWrap(true);
    fingerprint_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    requestOrigin_ = new QLabel;
    requestOrigin_->setAccessibleDescription(tr("Enrolling page's origin"));
    requestOrigin_->setWordWrap(true);
    mode_ = new QComboBox;
    mode_->setAccessibleName(tr("Highest mode"));
    // The second argument is the untranslated value handed to approve(), so the choice does not
    // depend on the interface language. refresh() compares the enrolled peer's mode with the same
    // "interactive" text. View only comes first and is therefore the initial selection.
    mode_->addItem(tr("View only"), QStringLiteral("view"));
    mode_->addItem(tr("View and control"), QStringLiteral("interactive"));
    approve_ = new HostButton(tr("Approve"), HostButtonKind::primary, 28);
    decline_ = new HostButton(tr("Decline"), HostButtonKind::plate, 28);
    QObject::connect(approve_, &QAbstractButton::clicked, this, [this] {
        // The approval is bound to the display selected at the moment of the click, passed as
        // decimal text: id 3 becomes "3". Without a selected display the text is empty, which
        // refresh() words as "no display".
        const auto display = session_->display ? std::to_string(session_->display->id) : std::string();
        controller_->approve(mode_->currentData().toString().toStdString(), display);
        refresh();
    });
    QObject::connect(decline_, &QAbstractButton::clicked, this, [this] {
        controller_->decline();
        refresh();
    });
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(mode_);
    buttons->addWidget(approve_);
    buttons->addWidget(decline_);
    pendingLayout->addWidget(ask);
    pendingLayout->addWidget(fingerprint_);
    pendingLayout->addWidget(requestOrigin_);
    pendingLayout->addLayout(buttons);
    section_->addRow(pending_);

    revoke_ = new HostButton(tr("Revoke browser"), HostButtonKind::ember, 28);
    QObject::connect(revoke_, &QAbstractButton::clicked, this, [this] {
        // The running media ends before the enrollment is revoked.
        session_->endMedia();
        controller_->revoke();
        refresh();
    });
    enrolled_ = new QLabel;
    // The text is the accessible name; the description says what it is.
    enrolled_->setAccessibleDescription(tr("Enrolled browser"));
    enrolled_->setWordWrap(true);
    auto* enrolledBox = new QWidget;
    auto* enrolledLayout = new QHBoxLayout(enrolledBox);
    enrolledLayout->setContentsMargins(0, 0, 0, 0);
    enrolledLayout->addWidget(enrolled_, 1);
    enrolledLayout->addWidget(revoke_);
    section_->addRow(new HostSettingsRow(tr("Enrolled browser"), QString(), "", enrolledBox));

    notice_ = new QLabel;
    // The text is the accessible name; the description says what it is.
    notice_->setAccessibleDescription(tr("Browser access notice"));
    notice_->setWordWrap(true);
    layout->addWidget(notice_);

    // Assigning replaces whatever callbacks were set before, so a controller and session pair
    // reports to one section at a time.
    controller_->changed = [this] { refresh(); };
    session_->changed = [this] { refresh(); };
    refresh();
}

// The controller and session are shared and can outlive this widget. Without this, their next
// change would call refresh() on a destroyed object.
BrowserAccessSection::~BrowserAccessSection() {
    controller_->changed = nullptr;
    session_->changed = nullptr;
}

// Copies state in one direction, from the controller and session to the widgets, and can be called
// at any time after construction. It touches widgets, so it must run on the GUI thread, and so
// must whatever invokes the changed callbacks.
void BrowserAccessSection::refresh() {
    access_->setOn(controller_->running());
    control_->setOn(session_->allowControl);
    code_->setText(controller_->enrollmentCode().empty() ? tr("None") : QString::fromStdString(controller_->enrollmentCode()));
    pending_->setVisible(controller_->pendingApproval());
    fingerprint_->setText(QString::fromStdString(controller_->pendingFingerprint()));
    const auto& pending = controller_->pendingEnrollment();
    requestOrigin_->setText(pending ? tr("From the page at %1").arg(QString::fromStdString(pending->origin)) : QString());
    // What the owner approved: the page's origin, the one display it may watch and its highest mode.
    const auto& peer = controller_->enrolledPeer();
    if (!peer) {
        enrolled_->setText(tr("None"));
    } else {
        // The peer stores its display as id text. The fallback "Display 3" stays when that id is
        // no longer in displays_ or its entry has no name; otherwise the name replaces it.
        QString display = tr("Display %1").arg(QString::fromStdString(peer->display));
        for (const auto& d : displays_) {
            if (std::to_string(d.id) == peer->display && !d.name.empty()) display = QString::fromStdString(d.name);
        }
        if (peer->display.empty()) display = tr("no display");
        // One arg() call with three values fills all places in a single pass, so a "%2" inside the
        // origin is not taken for a placeholder.
        QString text = tr("%1, %2, %3")
                           .arg(QString::fromStdString(peer->origin), display,
                                peer->maximumMode == "interactive" ? tr("view and control") : tr("view only"));
        // A revoked peer that the controller still returns stays listed with this suffix.
        if (peer->revoked) text += tr(" (revoked)");
        enrolled_->setText(text);
    }
    notice_->setText(QString::fromStdString(controller_->status()) + "\n" + QString::fromStdString(session_->notice()));
}

}  // namespace morlane
