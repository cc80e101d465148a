#pragma once

// The animated halftone art on screen. `HostArtBackdrop` is a helper owned by the widget that
// paints it (the popover strip, the setup rail): it draws the current frame into the owner's
// painter and, only while someone can see the art, asks the owner to repaint every 33 ms. The art
// stays out of the accessibility tree because it is painted inside its owner, and it takes no
// clicks.

#include <QAbstractNativeEventFilter>
#include <QDBusVariant>
#include <map>
#include <QObject>
#include <QPointer>
#include <QWindow>
#include <QTimer>
#include <QWidget>
#include <optional>
#include <vector>

#include "RemoteShared/Views/Halftone.hpp"

namespace morlane {

// The desktop's wish for less motion and the machine's power-saver profile, followed live.
// Reduce Motion comes from the desktop portal's settings ("reduced-motion" of
// org.freedesktop.appearance where offered, else GNOME's "enable-animations" = false); with no
// portal, motion stays on. Low power is the active power profile "power-saver" of
// power-profiles-daemon. Both start false and settle when the buses answer. Main thread.
class HostMotionPreferences : public QObject {
    Q_OBJECT
public:
    // The process-wide instance, created on first use on the main thread.
    static HostMotionPreferences& shared();

    bool reduceMotion() const;
    bool lowPower() const { return lowPower_; }
    // Whether the desktop asks for a light look (its colour scheme preference); the tray mark
    // takes its ink from it.
    bool prefersLight() const { return colorScheme_ == 2; }

signals:
    void changed();

private:
    HostMotionPreferences();
    void readPortal(const QString& group, const QString& key);
    void takePortalValue(const QString& group, const QString& key, const QVariant& value);
    void readPowerProfile(const QString& service, const QString& path, const QString& interface);
    void takePowerProfile(const QString& service, const QString& profile);

private slots:
    void portalSettingChanged(const QString& group, const QString& key, const QDBusVariant& value);
    void powerPropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);

private:
    std::optional<bool> appearanceReduced_;
    std::optional<bool> gnomeAnimations_;
    bool lowPower_ = false;
    std::optional<uint> colorScheme_;  // 0: no preference, 1: dark, 2: light
    std::map<QString, QString> profiles_;  // by service name
};

class HostArtBackdrop : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    // At most 30 frames a second: 33 ms would give 30.3.
    static constexpr int frameIntervalMs = 34;

    // `owner` paints the backdrop (calls paint()) and outlives it; usually its parent.
    HostArtBackdrop(QWidget* owner, HalftoneStyle style, bool animated, HalftoneScene scene);
    ~HostArtBackdrop() override;

    void setAnimated(bool animated);
    void setScene(HalftoneScene scene);
    void setRipples(std::vector<HalftoneRipple> ripples);

    // Seconds on the clock that ripple dates use.
    static double clockNow();

    // Draws the current frame over (0, 0, size): the running clock and the ripples while
    // running, else the still picture at time 0 without ripples.
    void paint(QPainter& painter, QSizeF size);

    // Whether the art animates now, and the inputs of that decision.
    bool running() const { return running_; }
    bool windowVisible() const;
    bool obscured() const { return obscured_; }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

signals:
    void runningChanged(bool running);
    void frameDrawn();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void reconsider();
    void watchWindow();

    QWidget* owner_;
    QWidget* watchedWindow_ = nullptr;
    QPointer<QWindow> watchedHandle_;
    HalftoneStyle style_;
    bool animated_;
    HalftoneScene scene_;
    std::vector<HalftoneRipple> ripples_;
    const std::vector<HalftoneRipple> noRipples_;
    HalftoneRenderer renderer_;
    QTimer timer_;
    double origin_;
    bool running_ = false;
    bool obscured_ = false;
};

// A plain widget that shows one halftone field, filling its area.
class HostArtView : public QWidget {
    Q_OBJECT
public:
    HostArtView(HalftoneStyle style, bool animated, HalftoneScene scene, QWidget* parent = nullptr);

    HostArtBackdrop& backdrop() { return *backdrop_; }
    void setRipples(std::vector<HalftoneRipple> ripples) { backdrop_->setRipples(std::move(ripples)); }

    // The look of the popover's strips, and the ring a tap of the phone leaves at `centre`.
    static HalftoneStyle stripStyle();
    static HalftoneRipple tapRipple(QPointF centre, double date);

signals:
    void frameDrawn();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    HostArtBackdrop* backdrop_;
};

}  // namespace morlane
