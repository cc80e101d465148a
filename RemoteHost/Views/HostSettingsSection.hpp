#pragma once

// A card of rows for Settings: an optional upper-case title above (a header), the rows on a
// panel-coloured rounded card with hairlines between them, an optional footer below.

#include <QWidget>
#include <vector>

class QVBoxLayout;
class QLabel;

namespace morlane {

class HostSectionCard final : public QWidget {
    Q_OBJECT
public:
    explicit HostSectionCard(QWidget* parent = nullptr);
    void addRow(QWidget* row);
    // The hairlines between the rows present now (hidden rows are left out).
    std::vector<QRect> hairlines() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVBoxLayout* layout_;
    std::vector<QWidget*> rows_;
};

class HostSettingsSection final : public QWidget {
    Q_OBJECT
public:
    // An empty title or footer shows none.
    HostSettingsSection(const QString& title, const QString& footer, QWidget* parent = nullptr);
    void addRow(QWidget* row);
    HostSectionCard* card() const { return card_; }
    QWidget* title() const { return title_; }
    QLabel* footer() const { return footer_; }

private:
    QWidget* title_ = nullptr;
    HostSectionCard* card_;
    QLabel* footer_ = nullptr;
};

}  // namespace morlane
