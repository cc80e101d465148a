/*
 * Builds and updates the Settings window and the dialogs it opens. A new HostViewState enters
 * through apply(), which hands it to the presenter and, when that reports a change, refreshes the
 * header, status panel, lock warning and columns against what is already on screen. Sections and
 * rows keep the model they were built from, so a snapshot of the same shape changes values in
 * place and another shape gets a new view. Clicks go the other way: a control calls the presenter,
 * which may raise a flag, and syncFlags() turns raised flags into dialogs. Closing a notices, wake
 * or confirmation dialog lowers its flag and clears its pointer, so it can be asked for again.
 */
#include "RemoteHost/Views/HostSettingsWindow.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollArea>
#include <QShowEvent>
#include <QHideEvent>
#include <QStringDecoder>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "Foundation/Clock.hpp"
#include "Foundation/PlatformWords.hpp"
#include "RemoteHost/Views/HostGuestPanel.hpp"
#include "RemoteHost/Views/HostControls.hpp"
#include "RemoteHost/Views/HostMark.hpp"
#include "RemoteHost/Views/HostPopover.hpp"
#include "RemoteHost/Views/HostPopoverLayout.hpp"
#include "RemoteHost/Views/HostRows.hpp"
#include "RemoteHost/Views/HostSettingsSection.hpp"
#include "RemoteHost/Views/HostSetupWindow.hpp"
#include "RemoteHost/Views/HostTheme.hpp"
#include "RemoteShared/Views/Palette.hpp"

namespace morlane {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }
QString words(const char* text) { return q(platformText(text)); }

// A plain label that remembers its height for the widths it was asked about: a layout pass over
// the columns asks every wrapped label again, and laying its text out each time is most of the
// cost of a new snapshot.
class SettingsLabel final : public HostLabel {
public:
    using HostLabel::HostLabel;
    // Answers from the heights kept for the current text, or measures once and keeps the result.
    // Text and width are the whole key: a font or margin set after the first question would leave
    // old heights in use, so set those before the label is laid out.
    int heightForWidth(int width) const override {
        // New text makes the kept heights wrong for all widths, so they go together.
        if (text() != cachedText_) {
            cachedText_ = text();
            heights_.clear();
        }
        for (const auto& [w, h] : heights_)
            if (w == width) return h;
        const int h = HostLabel::heightForWidth(width);
        // At most four widths are kept, the oldest leaving first. With 100, 200, 300 and 400 held,
        // a question about 500 drops 100 and appends 500.
        if (heights_.size() >= 4) heights_.erase(heights_.begin());
        heights_.emplace_back(width, h);
        return h;
    }

private:
    mutable QString cachedText_;
    // Width and height pairs, oldest first. Mutable, like the text beside it, because the const
    // heightForWidth fills it.
    mutable std::vector<std::pair<int, int>> heights_;
};

// Wraps unless told otherwise. The colour goes in as the label's own WindowText, which wins over
// the one inherited from a darkened window.
QLabel* textLabel(const QString& text, const HostFont& font, const QColor& color, QWidget* parent, bool wrap = true) {
    auto* label = new SettingsLabel(text, parent);
    // Host IDs, report previews and notices may contain characters such as < or &. Plain text
    // shows them as they are, where QLabel's automatic detection could take them for markup.
    label->setTextFormat(Qt::PlainText);
    label->setHostFont(font);
    label->setWordWrap(wrap);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

// The style hint is there for systems with no family called "monospace": Qt then looks for another
// fixed-width face. The size travels beside the font in HostFont, not inside it.
HostFont monospace(qreal size) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setWeight(QFont::Normal);
    font.setStyleHint(QFont::Monospace);
    font.setFamily(QStringLiteral("monospace"));
    return {font, size};
}

// Child widgets inherit this palette, so it also colours the line edits and combo boxes, which set
// no colours of their own. Call it on a top-level window or dialog.
void darken(QWidget* window) {
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, HostTheme::windowBackground);
    palette.setColor(QPalette::WindowText, Palette::bone);
    palette.setColor(QPalette::Text, Palette::bone);
    palette.setColor(QPalette::Base, Palette::panel2);
    palette.setColor(QPalette::PlaceholderText, Palette::ash);
    palette.setColor(QPalette::Button, Palette::panel2);
    palette.setColor(QPalette::ButtonText, Palette::bone);
    window->setPalette(palette);
    // A palette alone paints nothing; this makes Qt fill the widget with the Window colour.
    window->setAutoFillBackground(true);
}

// The switch has no default, so a compiler that checks enum switches can point out a new style
// that lacks a case. The return after it serves values outside the enumerators.
HostButtonKind buttonKind(HostSettingsControl::Style style) {
    switch (style) {
    case HostSettingsControl::Style::plate: return HostButtonKind::plate;
    case HostSettingsControl::Style::primary: return HostButtonKind::primary;
    case HostSettingsControl::Style::plain: return HostButtonKind::link;
    case HostSettingsControl::Style::destructive: return HostButtonKind::ember;
    }
    return HostButtonKind::plate;
}

// The status panel's and the lock block's plate: panel fill, 16-pt corners, a line border.
class Plate final : public QWidget {
public:
    explicit Plate(QWidget* parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(Palette::line, 1));
        painter.setBrush(Palette::panel);
        // A 1-wide pen straddles its path, so the half-unit inset keeps the whole stroke inside
        // the widget. On a 100 by 50 plate the path runs from 0.5 to 99.5 and 0.5 to 49.5, and the
        // left stroke covers exactly 0 to 1.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
    }
};

// The pill's capsule outline.
class Pill final : public QWidget {
public:
    explicit Pill(QWidget* parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(Palette::line2, 1));
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        // A radius of half the inset height makes both ends full half circles at whatever height
        // the text gives: a 24-high pill has a 23-high box and a radius of 11.5.
        painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    }
};

class IconTile final : public QWidget {
public:
    IconTile(std::string symbol, QWidget* parent) : QWidget(parent), symbol_(std::move(symbol)) { setFixedSize(40, 40); }
    // Stores the symbol and asks for a repaint. The size is fixed, so no layout pass follows.
    void setSymbol(std::string symbol) {
        symbol_ = std::move(symbol);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        paintHostIconTile(painter, QRectF(rect()), symbol_);
    }

private:
    std::string symbol_;
};

}  // namespace

// ---- One control, one row, one section ----

class HostSettingsRowView final : public QWidget {
public:
    // Builds the widgets for one row according to its kind. title_ and subtitle_ stay null where a
    // kind has no such label, and update() relies on that to know what it may touch.
    HostSettingsRowView(HostSettingsRowModel model, HostSettingsWindow& window, QWidget* parent)
        : QWidget(parent), model_(std::move(model)), window_(window) {
        auto* outer = new QVBoxLayout(this);
        outer->setContentsMargins(0, 0, 0, 0);
        outer->setSpacing(0);
        using K = HostSettingsRowModel::Kind;
        if (model_.kind == K::note) {
            title_ = textLabel(q(model_.title), HostFonts::system(11.5), Palette::ash, this);
            // Notes carry their padding as label margins because nothing else shares the row; the
            // other kinds put it on their layouts.
            title_->setContentsMargins(14, 8, 14, 8);
            outer->addWidget(title_);
        } else if (model_.kind == K::control) {
            auto* line = new QHBoxLayout();
            line->setContentsMargins(14, 8, 14, 8);
            // makeControl also records the widget in controls_, so these loops must go through
            // model_.controls in order.
            for (const auto& c : model_.controls) line->addWidget(makeControl(c));
            line->addStretch(1);
            outer->addLayout(line);
        } else if (model_.kind == K::report) {
            buildReport(outer);
        } else if (model_.kind == K::awayWarning) {
            buildAwayWarning(outer);
        } else {
            auto* line = new QHBoxLayout();
            line->setContentsMargins(14, 11, 14, 11);
            line->setSpacing(12);
            auto* block = new QVBoxLayout();
            block->setSpacing(2);
            title_ = textLabel(q(model_.title), HostFonts::system(14), Palette::bone, this);
            block->addWidget(title_);
            subtitle_ = textLabel(q(model_.subtitle), HostFonts::system(12), Palette::ash, this);
            // The label is made even for an empty subtitle and then hidden, so a later update can
            // fill and show it without rebuilding the row.
            subtitle_->setVisible(!model_.subtitle.empty());
            block->addWidget(subtitle_);
            // The text block takes the stretch, which pushes the controls to the right edge.
            line->addLayout(block, 1);
            for (const auto& c : model_.controls) {
                // A value (a long identifier) reads better under the title than beside it.
                if (c.kind == HostSettingsControl::Kind::value) block->addWidget(makeControl(c));
                else line->addWidget(makeControl(c), 0, Qt::AlignVCenter);
            }
            setMinimumHeight(44);
            outer->addLayout(line);
            setAccessibleName(q(model_.title));
        }
        // Rows, controls and sections are counted when built, and update() counts nothing, so the
        // count tells a rebuild from an update in place.
        window_.countMade();
    }

    const HostSettingsRowModel& model() const { return model_; }

    // Takes the values of a row of the same shape.
    void update(const HostSettingsRowModel& next) {
        // Equal models end here, which keeps an unchanged row free of text changes and new layout
        // passes.
        if (next == model_) return;
        if (subtitle_ && next.subtitle != model_.subtitle) {
            subtitle_->setText(q(next.subtitle));
            subtitle_->setVisible(!next.subtitle.empty());
        }
        // For a note the title is the whole content, so it may change in place.
        if (title_ && model_.kind == HostSettingsRowModel::Kind::note) title_->setText(q(next.title));
        // Widgets and models are paired by index alone. The double bound keeps the loop inside
        // both lists should their lengths differ.
        for (std::size_t i = 0; i < next.controls.size() && i < controls_.size(); ++i) {
            const auto& c = next.controls[i];
            QWidget* w = controls_[i];
            w->setEnabled(c.enabled);
            // The widget's type decides which value it takes: a switch reads on, a button or label
            // reads title, a combo box reads selected. The entries of a combo box are not refilled
            // here.
            if (auto* s = dynamic_cast<HostSwitch*>(w)) s->setOn(c.on);
            else if (auto* b = dynamic_cast<QAbstractButton*>(w)) b->setText(q(c.title));
            else if (auto* box = dynamic_cast<QComboBox*>(w)) select(box, c.selected);
            else if (auto* l = dynamic_cast<QLabel*>(w)) l->setText(q(c.title));
        }
        // Stored last, since the comparisons above need the old values.
        model_ = next;
    }

private:
    static void select(QComboBox* box, const std::string& value) {
        // setCurrentIndex emits currentIndexChanged; the blocker keeps a change made by the
        // program from looking like a choice to whoever listens.
        const QSignalBlocker block(box);
        // findData returns -1 for a value that is not among the entries, and index -1 leaves the
        // box with no selection.
        box->setCurrentIndex(box->findData(q(value)));
    }

    // Makes the widget for one control, wires its command and appends it to controls_. The widget
    // belongs to this row, and a layout that takes it in may move it to another parent, as in an
    // opened report.
    QWidget* makeControl(const HostSettingsControl& c) {
        using K = HostSettingsControl::Kind;
        QWidget* w = nullptr;
        // Command and argument are copied into the handlers, and update() does not rewire them. A
        // control that must send something else therefore needs a new row view.
        const auto command = c.command;
        const std::string argument = c.argument;
        HostSettingsWindow* window = &window_;
        switch (c.kind) {
        case K::toggle:
            w = new HostSwitch(q(c.title), c.on, [window, command](bool on) {
                // Commands take their argument as text, so the switch position becomes "true" or
                // "false".
                window->presenterForRows().perform(command, on ? "true" : "false");
                // A command may do no more than raise a flag, for instance to ask for
                // confirmation. syncFlags() is what then opens the dialog.
                window->syncFlags();
            }, this);
            break;
        case K::button:
        case K::arrowButton: {
            QAbstractButton* b = c.kind == K::button
                                     ? static_cast<QAbstractButton*>(new HostButton(q(c.title), buttonKind(c.style), 30, false, this))
                                     : new HostArrowButton(q(c.title), this);
            QObject::connect(b, &QAbstractButton::clicked, this, [window, command, argument] {
                // An export needs a file dialog with the window as its parent, so it goes to the
                // window instead of the presenter.
                if (command == HostSettingsCommand::exportDiagnosticReport) {
                    window->exportReport(argument);
                    return;
                }
                window->presenterForRows().perform(command, argument);
                window->syncFlags();
            });
            w = b;
            break;
        }
        case K::badge: w = new HostGrantedBadge(q(c.title), this); break;
        case K::picker: {
            auto* box = new QComboBox(this);
            // The name is what the list shows, and the value rides along as item data, which
            // select() searches and the handler sends.
            for (const auto& [name, value] : c.entries) box->addItem(q(name), q(value));
            select(box, c.selected);
            // activated comes from a user's choice and not from setCurrentIndex, so an update of
            // the selection cannot send the command back to the presenter.
            QObject::connect(box, &QComboBox::activated, this, [window, command, box](int index) {
                window->presenterForRows().perform(command, box->itemData(index).toString().toStdString());
            });
            w = box;
            break;
        }
        case K::value: {
            // No wrapping, so a long identifier stays on one line, where it can be selected and
            // copied whole.
            auto* label = textLabel(q(c.title), monospace(10), Palette::bone, this, false);
            label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
            w = label;
            break;
        }
        }
        // Each kind above assigns w. A new kind without a case would arrive here with a null
        // pointer.
        w->setEnabled(c.enabled);
        if (!c.identifier.empty()) w->setObjectName(q(c.identifier));
        if (!c.accessibleName.empty()) w->setAccessibleName(q(c.accessibleName));
        else if (c.kind == K::picker || c.kind == K::toggle) w->setAccessibleName(q(c.title));
        // The position in this list is the control's identity for update(), so it must match the
        // position in model_.controls.
        controls_.push_back(w);
        window_.countMade();
        return w;
    }

    // A disclosure that starts closed: a checkable tool button over a body with the preview text
    // and its buttons. The open state lives in the button and the body, which update() leaves
    // alone, so an opened report stays open when a snapshot of the same shape arrives.
    void buildReport(QVBoxLayout* outer) {
        auto* head = new QToolButton(this);
        head->setObjectName(q(model_.identifier));
        head->setText(q(model_.title));
        head->setCheckable(true);
        head->setArrowType(Qt::RightArrow);
        head->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        head->setAutoRaise(true);
        outer->setContentsMargins(14, 6, 14, 6);
        outer->addWidget(head);
        auto* body = new QWidget(this);
        auto* column = new QVBoxLayout(body);
        column->setContentsMargins(16, 4, 0, 4);
        auto* preview = textLabel(q(model_.subtitle), HostFonts::system(11.5), Palette::ash, body);
        // Selectable, so a part of the preview can be copied without exporting it.
        preview->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        column->addWidget(preview);
        auto* buttons = new QHBoxLayout();
        for (const auto& c : model_.controls) buttons->addWidget(makeControl(c));
        buttons->addStretch(1);
        column->addLayout(buttons);
        // Hidden to agree with the unchecked button, because toggled is not emitted for the
        // starting state.
        body->setVisible(false);
        outer->addWidget(body);
        QObject::connect(head, &QToolButton::toggled, this, [head, body](bool open) {
            head->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
            body->setVisible(open);
        });
    }

    // This row's text depends on the clock as well as the state, so it has its own one-second
    // timer and takes no text from the model. The timer is a child of the row and ends with it.
    void buildAwayWarning(QVBoxLayout* outer) {
        auto* line = new QHBoxLayout();
        line->setContentsMargins(14, 0, 14, 11);
        line->setSpacing(12);
        title_ = textLabel({}, HostFonts::system(12), Palette::ash, this);
        title_->setObjectName(q(model_.identifier));
        line->addWidget(title_, 1);
        for (const auto& c : model_.controls) line->addWidget(makeControl(c), 0, Qt::AlignVCenter);
        outer->addLayout(line);
        auto* timer = new QTimer(this);
        QObject::connect(timer, &QTimer::timeout, this, [this] { tick(); });
        timer->start(1000);
        // Runs once right away; otherwise the row would stand empty for the first second.
        tick();
    }

    // Works out the line from the current away state and time. With no line to show the whole row
    // hides, and since the timer keeps running while it is hidden, a later tick can bring it back.
    void tick() {
        const auto line = HostAwayCopy::warningLine(window_.presenter().state().away, HostPopoverLayout::awayDate(Clock::system().wallDate()));
        title_->setText(line ? q(*line) : QString());
        setVisible(line.has_value());
    }

    HostSettingsRowModel model_;
    // A plain reference: the window must outlive the row, which holds because the row sits in the
    // window's own widget tree.
    HostSettingsWindow& window_;
    QLabel* title_ = nullptr;
    QLabel* subtitle_ = nullptr;
    // In the order of model_.controls; the widgets are owned by their Qt parents.
    std::vector<QWidget*> controls_;
};

class HostSettingsSectionView final : public QWidget {
public:
    // Builds the card and one row view for each row model. The rows go into rows_ in model order,
    // which update() depends on.
    HostSettingsSectionView(HostSettingsSectionModel model, HostSettingsWindow& window, QWidget* parent)
        : QWidget(parent), model_(std::move(model)) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        section_ = new HostSettingsSection(q(model_.title), q(model_.footer), this);
        // The model's id makes the object name, so an id of "x" can be found as
        // "morlane.settings.section.x".
        section_->setObjectName(q("morlane.settings.section." + model_.id));
        section_->setAccessibleName(q(model_.title));
        layout->addWidget(section_);
        for (const auto& row : model_.rows) {
            auto* view = new HostSettingsRowView(row, window, section_);
            rows_.push_back(view);
            section_->addRow(view);
        }
        window.countMade();
    }

    const HostSettingsSectionModel& model() const { return model_; }

    // Takes a model of the same shape, which refreshColumns() checks with sameShape() first. The
    // row loop reads next.rows at each index of rows_ with no check of its own, so fewer rows
    // would read past the end.
    void update(const HostSettingsSectionModel& next) {
        if (next == model_) return;
        // No footer label exists when the section was built with an empty footer, hence the null
        // check.
        if (section_->footer() && next.footer != model_.footer) section_->footer()->setText(q(next.footer));
        for (std::size_t i = 0; i < rows_.size(); ++i) rows_[i]->update(next.rows[i]);
        model_ = next;
    }

private:
    HostSettingsSectionModel model_;
    HostSettingsSection* section_;
    std::vector<HostSettingsRowView*> rows_;
};

// ---- Notices ----

std::vector<std::filesystem::path> HostNoticesDialog::searchPaths() {
    // The notices are looked for beside the program first and then one level up. For a program in
    // /opt/app/bin that means /opt/app/bin/share/morlane and then /opt/app/share/morlane.
    const std::filesystem::path app = QCoreApplication::applicationDirPath().toStdString();
    return {app / "share/morlane/ThirdPartyNotices.txt", app.parent_path() / "share/morlane/ThirdPartyNotices.txt"};
}

// The first file that exists decides. A missing one moves on to the next path, but one that cannot
// be opened, read or decoded ends the search with the built-in fallback text. An empty file counts
// as read and gives empty text.
QString HostNoticesDialog::load(const std::vector<std::filesystem::path>& paths) {
    for (const auto& path : paths) {
        QFile file(QString::fromStdString(path.string()));
        if (!file.exists()) continue;
        if (!file.open(QIODevice::ReadOnly)) break;
        const QByteArray bytes = file.readAll();
        if (file.error() != QFileDevice::NoError) break;
        // Stateless makes a sequence cut off at the end of the file an error. Without it the
        // decoder would hold the odd bytes back for a next call that never comes.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        // decode() returns a lazy object, and the work happens on conversion to QString. The named
        // QString type is therefore needed: with auto, hasError() below would be asked before
        // anything was decoded.
        QString text = decoder.decode(bytes);
        if (decoder.hasError()) break;
        return text;
    }
    return QString::fromUtf8(fallback);
}

// Lays out a fixed-size dialog with the scrolling text above and a Done button below. The text is
// loaded once, here.
HostNoticesDialog::HostNoticesDialog(const std::vector<std::filesystem::path>& paths, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("morlane.notices"));
    setWindowTitle(QStringLiteral("Third-Party Notices"));
    setModal(true);
    darken(this);
    setFixedSize(640, 520);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 12);
    auto* scroll = new QScrollArea(this);
    // The page follows the width of the view, so the label wraps its lines and scrolling is needed
    // only downwards.
    scroll->setWidgetResizable(true);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setFrameShape(QFrame::NoFrame);
    // The text sits 24 points in from every side of what scrolls, held there by its page's
    // margins (a label's own margins do not survive its long text).
    auto* page = new QWidget(scroll);
    auto* inset = new QVBoxLayout(page);
    inset->setContentsMargins(24, 24, 24, 24);
    text_ = textLabel(load(paths), monospace(11), Palette::bone, page);
    text_->setObjectName(QStringLiteral("morlane.notices.text"));
    text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // A screen reader gets the first 200 characters as the name instead of the whole document.
    text_->setAccessibleName(text_->text().left(200));
    inset->addWidget(text_);
    scroll->setWidget(page);
    layout->addWidget(scroll, 1);
    auto* buttons = new QHBoxLayout();
    buttons->setContentsMargins(24, 0, 24, 0);
    buttons->addStretch(1);
    auto* done = new HostButton(QStringLiteral("Done"), HostButtonKind::primary, 30, false, this);
    done->setObjectName(QStringLiteral("morlane.notices.done"));
    connect(done, &QAbstractButton::clicked, this, &QDialog::accept);
    buttons->addWidget(done);
    layout->addLayout(buttons);
}

QString HostNoticesDialog::text() const { return text_->text(); }

// ---- Wake registration ----

HostWakeRegistrationDialog::HostWakeRegistrationDialog(std::string helperHostID, std::string ownerPairID, Defaults& defaults,
                                                       HostWakeRegistration::InterfaceCheck usable, std::string firstInterface,
                                                       QWidget* parent)
    : QDialog(parent),
      store_(std::make_unique<HostWakeTargetStore>(defaults)),
      model_(std::move(helperHostID), std::move(ownerPairID), *store_, std::move(usable), std::move(firstInterface)) {
    setObjectName(QStringLiteral("morlane.wake"));
    setWindowTitle(words("Wake another computer on this LAN"));
    setModal(true);
    darken(this);
    setFixedWidth(620);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);
    auto* title = textLabel(words("Wake another computer on this LAN"), HostFonts::system(20, QFont::DemiBold), Palette::bone, this);
    title->setAccessibleDescription(QStringLiteral("heading"));
    layout->addWidget(title);
    layout->addWidget(textLabel(words("This computer’s ID"), HostFonts::system(14, QFont::DemiBold), Palette::bone, this));
    auto* id = textLabel(q(model_.helperHostID()), monospace(11), Palette::bone, this);
    id->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    id->setWordWrap(true);
    layout->addWidget(id);
    auto* copy = new HostButton(words("Copy this Mac’s ID"), HostButtonKind::plate, 30, false, this);
    connect(copy, &QAbstractButton::clicked, this, [this] {
        // Plain text only: a new mime record with the one format.
        auto* mime = new QMimeData();
        mime->setText(q(model_.helperHostID()));
        // The clipboard takes ownership of the record, so it is not deleted here.
        QApplication::clipboard()->setMimeData(mime);
    });
    auto* copyLine = new QHBoxLayout();
    copyLine->addWidget(copy);
    copyLine->addStretch(1);
    layout->addLayout(copyLine);
    layout->addWidget(textLabel(QStringLiteral("This nonsecret identity is for local owner verification. It does not grant "
                                               "access and contains no pairing key or owner grant."),
                                HostFonts::system(13), Palette::ash, this));
    layout->addWidget(textLabel(words("This Mac must stay powered and awake. The other Mac needs supported network wake with "
                                      "Wake for network access enabled. Sending a packet never unlocks the Mac or proves it woke."),
                                HostFonts::system(13), Palette::bone, this));
    // The registered targets get a container of their own, which refresh() can empty and refill
    // without disturbing the rest of the form.
    auto* listBox = new QWidget(this);
    list_ = new QVBoxLayout(listBox);
    list_->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(listBox);
    // The starting text goes in before textChanged is connected below, so filling the form does
    // not run the handler while register_ is still unset.
    const auto field = [this, layout](const char* placeholder, const std::string& text) {
        auto* edit = new QLineEdit(q(text), this);
        edit->setPlaceholderText(words(placeholder));
        edit->setAccessibleName(words(placeholder));
        layout->addWidget(edit);
        return edit;
    };
    host_ = field("Other Mac’s durable host ID", model_.targetHost);
    address_ = field("Other Mac’s network hardware address", model_.hardwareAddress);
    interface_ = field("This Mac’s LAN interface", model_.interfaceName);
    for (QLineEdit* edit : {host_, address_, interface_}) {
        // One handler serves the three fields and copies them all, which keeps the model equal to
        // the form before formValid() decides whether Register can be pressed.
        connect(edit, &QLineEdit::textChanged, this, [this] {
            model_.targetHost = host_->text().toStdString();
            model_.hardwareAddress = address_->text().toStdString();
            model_.interfaceName = interface_->text().toStdString();
            register_->setEnabled(model_.formValid());
        });
    }
    layout->addWidget(textLabel(QStringLiteral("Enter the owner-verified ID and address locally. Discovery names are not proof. "
                                               "Registration permits your currently paired owner to request one wake packet per "
                                               "minute to this target."),
                                HostFonts::system(13), Palette::ash, this));
    auto* actions = new QHBoxLayout();
    register_ = new HostButton(QStringLiteral("Register wake target"), HostButtonKind::primary, 30, false, this);
    actions->addWidget(register_);
    actions->addStretch(1);
    // The sheet's own way out: Done (and Escape, the dialog's reject).
    auto* done = new HostButton(QStringLiteral("Done"), HostButtonKind::plate, 30, false, this);
    done->setObjectName(QStringLiteral("morlane.wake.done"));
    connect(done, &QAbstractButton::clicked, this, &QDialog::accept);
    actions->addWidget(done);
    layout->addLayout(actions);
    // Created empty; refresh() fills it and hides it while the model has no error.
    error_ = textLabel({}, HostFonts::system(13), QColor(255, 90, 80), this);
    layout->addWidget(error_);
    // Register only opens a question. The target is stored after the second button, also called
    // Register, is pressed.
    connect(register_, &QAbstractButton::clicked, this, [this] {
        confirm_ = new QMessageBox(this);
        // The box deletes itself on closing, and the destroyed handler below clears the pointer to
        // it.
        confirm_->setAttribute(Qt::WA_DeleteOnClose);
        confirm_->setWindowTitle(QStringLiteral("Allow your paired owner to wake this target through this computer?"));
        confirm_->setText(words("Allow your paired owner to wake this target through this Mac?"));
        confirm_->setInformativeText(QStringLiteral("This grants packet sending only. Removal or pairing revocation removes "
                                                    "eligibility. The sleeping computer still uses its own pairing and login "
                                                    "security."));
        auto* go = confirm_->addButton(QStringLiteral("Register"), QMessageBox::AcceptRole);
        confirm_->addButton(QMessageBox::Cancel);
        connect(confirm_, &QMessageBox::buttonClicked, this, [this, go](QAbstractButton* pressed) {
            // Cancel and closing the box end here, with model and form as they were.
            if (pressed != go) return;
            model_.targetHost = host_->text().toStdString();
            model_.hardwareAddress = address_->text().toStdString();
            model_.interfaceName = interface_->text().toStdString();
            if (model_.registerTarget()) {
                // After a success the two target fields are emptied for the next entry, while the
                // interface stays because it describes this computer. Each clear() also runs the
                // textChanged handler, so the model's copies become empty too.
                host_->clear();
                address_->clear();
            }
            // Runs after success and failure alike: the first shows the new target, the second the
            // model's error. A failed entry stays in the fields to be corrected.
            refresh();
        });
        connect(confirm_, &QObject::destroyed, this, [this] { confirm_ = nullptr; });
        // open() returns at once, so the outcome arrives through the connections above and not as
        // a return value.
        confirm_->open();
    });
    // Loading comes last because refresh() needs the list, the error label and the Register
    // button.
    model_.load();
    refresh();
}

HostWakeRegistrationDialog::~HostWakeRegistrationDialog() = default;

// Rebuilds the target list from the model and brings the error line and the Register button up to
// date. The old row widgets are deleted immediately, so do not call it from a signal of a widget
// inside a row.
void HostWakeRegistrationDialog::refresh() {
    while (QLayoutItem* item = list_->takeAt(0)) {
        // takeAt() gives up the layout item but leaves the widget alive, so both need deleting.
        delete item->widget();
        delete item;
    }
    for (const auto& target : model_.shownTargets()) {
        auto* line = new QWidget(this);
        auto* row = new QHBoxLayout(line);
        row->setContentsMargins(0, 0, 0, 0);
        auto* id = textLabel(q(target.id.lowercaseString()), monospace(11), Palette::bone, line, false);
        id->setTextInteractionFlags(Qt::TextSelectableByMouse);
        row->addWidget(id);
        row->addStretch(1);
        auto* remove = new HostButton(QStringLiteral("Remove"), HostButtonKind::plate, 26, false, line);
        // A copy for the handler, which outlives this loop's target.
        const Uuid uuid = target.id;
        connect(remove, &QAbstractButton::clicked, this, [this, uuid] {
            model_.remove(uuid);
            // refresh() deletes the very button whose click is being handled. A zero timer puts
            // that off until the click has returned to the event loop.
            QTimer::singleShot(0, this, [this] { refresh(); });
        });
        row->addWidget(remove);
        list_->addWidget(line);
    }
    error_->setText(model_.error() ? q(*model_.error()) : QString());
    error_->setVisible(model_.error().has_value());
    register_->setEnabled(model_.formValid());
    // The number of rows and the error line change the height needed; the width stays fixed.
    adjustSize();
}

// ---- The window ----

HostSettingsWindow::HostSettingsWindow(HostViewState state, HostActions actions, Defaults& defaults, Options options,
                                       QWidget* parent)
    : QWidget(parent), presenter_(std::move(state), std::move(actions)), defaults_(defaults), options_(std::move(options)) {
    setObjectName(QStringLiteral("settings"));
    setWindowTitle(QStringLiteral("Morlane Settings"));
    darken(this);
    setFixedSize(960, 720);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(18);

    header_ = new QHBoxLayout();
    header_->setSpacing(10);
    // Starts unlit; refreshHeader() swaps in a lit mark when someone is viewing or controlling.
    mark_ = new HostMarkView(18, false, this);
    header_->addWidget(mark_);
    header_->addWidget(new HostWordmark(13, this));
    header_->addStretch(1);
    pill_ = new Pill(this);
    pill_->setObjectName(QStringLiteral("morlane.settings.pill"));
    auto* pillLine = new QHBoxLayout(pill_);
    pillLine->setContentsMargins(10, 5, 10, 5);
    pillLine->setSpacing(6);
    pillDot_ = new HostLiveDot(6, true, pill_);
    pillLine->addWidget(pillDot_);
    pillText_ = textLabel({}, HostFonts::caption(10.5), Palette::ash, pill_, false);
    pillLine->addWidget(pillText_);
    header_->addWidget(pill_);
    column->addLayout(header_);

    panel_ = new Plate(this);
    panel_->setObjectName(QStringLiteral("morlane.settings.statusPanel"));
    auto* panelColumn = new QVBoxLayout(panel_);
    panelColumn->setContentsMargins(16, 16, 16, 16);
    panelColumn->setSpacing(14);
    auto* panelLine = new QHBoxLayout();
    panelLine->setSpacing(12);
    // The symbol is empty until the first refreshPanel(), which casts this widget back to
    // IconTile, so it must stay one.
    panelIcon_ = new IconTile({}, panel_);
    panelLine->addWidget(panelIcon_);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(4);
    panelTitle_ = textLabel({}, HostFonts::system(15, QFont::DemiBold), Palette::bone, panel_);
    panelTitle_->setObjectName(QStringLiteral("morlane.settings.statusTitle"));
    texts->addWidget(panelTitle_);
    panelCaption_ = textLabel({}, HostFonts::caption(10.5), Palette::ash, panel_);
    texts->addWidget(panelCaption_);
    panelLine->addLayout(texts, 1);
    panelLine->addSpacing(16);
    // A separate widget for the buttons, so they can be replaced and hidden as a group.
    panelButtons_ = new QWidget(panel_);
    auto* buttonsLine = new QHBoxLayout(panelButtons_);
    buttonsLine->setContentsMargins(0, 0, 0, 0);
    buttonsLine->setSpacing(8);
    panelLine->addWidget(panelButtons_);
    panelColumn->addLayout(panelLine);
    panelMessage_ = textLabel({}, HostFonts::system(12.5), Palette::ash, panel_);
    panelColumn->addWidget(panelMessage_);
    column->addWidget(panel_);

    // An empty slot holds the place between panel and columns where refreshLockWarning() puts its
    // block.
    lockSlot_ = new QVBoxLayout();
    lockSlot_->setContentsMargins(0, 0, 0, 0);
    column->addLayout(lockSlot_);

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("morlane.settings.scroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(scroll);
    content->setAutoFillBackground(false);
    auto* columns = new QHBoxLayout(content);
    columns->setContentsMargins(0, 0, 0, 2);
    columns->setSpacing(24);
    // Two columns of equal width, whatever their rows would like.
    for (QVBoxLayout** side : {&left_, &right_}) {
        auto* box = new QWidget(content);
        // Ignored drops the content's preferred width, so the equal stretch below really halves
        // the space. The margins leave 912 of the 960; if the scroll bar takes 16 and the gap 24,
        // each column gets 436.
        box->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        *side = new QVBoxLayout(box);
        (*side)->setContentsMargins(0, 0, 0, 0);
        (*side)->setSpacing(18);
        (*side)->setAlignment(Qt::AlignTop);
        columns->addWidget(box, 1, Qt::AlignTop);
    }
    scroll->setWidget(content);
    scroll->viewport()->setAutoFillBackground(false);
    column->addWidget(scroll, 1);

    const HostActions& a = presenter_.actions();
    // Must exist before refreshColumns() runs, which gives it its place in the left column.
    guests_ = new HostGuestPanel({a.createGuestLink, a.copyGuestLink, a.approveGuest, a.revokeGuest}, content);

    // The full-colour section: a standard check box over its own key.
    auto* full = new HostSettingsSection(QString::fromLatin1(HostFullColorCopy::title), {}, content);
    full->setObjectName(QStringLiteral("morlane.settings.section.fullColor"));
    auto* fullBox = new QWidget(full);
    auto* fullColumn = new QVBoxLayout(fullBox);
    fullColumn->setContentsMargins(14, 11, 14, 11);
    fullColor_ = new QCheckBox(q(HostFullColorCopy::label()), fullBox);
    fullColor_->setObjectName(QString::fromLatin1(HostFullColorCopy::identifier));
    // Written straight to the defaults without passing through the presenter. clicked comes from
    // the user, so loading the stored value cannot write it back.
    connect(fullColor_, &QCheckBox::clicked, this, [this](bool on) { defaults_.set(HostFullColorCopy::key, on); });
    fullColumn->addWidget(fullColor_);
    fullColumn->addWidget(textLabel(q(HostFullColorCopy::note()), HostFonts::system(11.5), Palette::ash, fullBox));
    full->addRow(fullBox);

    // The right column's sections go in from index 0 first, and the full-colour section is then
    // appended, which leaves it below them.
    refreshColumns();
    right_->addWidget(full);
    refreshHeader();
    refreshPanel();
    refreshLockWarning();
    refreshFullColor();
}

HostSettingsWindow::~HostSettingsWindow() = default;

// A time given in the options takes the place of the system clock.
double HostSettingsWindow::now() const { return options_.now.value_or(Clock::system().wallDate()); }

// Takes a new snapshot. When the presenter returns false, nothing on screen is touched.
void HostSettingsWindow::apply(HostViewState state) {
    // Read before the state is applied, because applying it may change the flag; the comparison at
    // the end then catches that change.
    const bool consentBefore = presenter_.flags().choosingBackground;
    if (!presenter_.apply(std::move(state))) return;
    refreshHeader();
    refreshPanel();
    refreshLockWarning();
    refreshColumns();
    if (presenter_.flags().choosingBackground != consentBefore) syncFlags();
}

void HostSettingsWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous events come from the window system, for instance when a minimised window is
    // restored. They are not an opening of Settings, so the presenter does not hear of them.
    if (event->spontaneous()) return;
    // The stored value may have changed while the window was hidden.
    refreshFullColor();
    presenter_.appeared();
    // Flags that were raised before or during appeared() get their dialogs now that the window is
    // showing.
    syncFlags();
}

void HostSettingsWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // The same filter as in showEvent(), so appeared() and disappeared() stay in step.
    if (!event->spontaneous()) presenter_.disappeared();
}

void HostSettingsWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), HostTheme::windowBackground);
}

void HostSettingsWindow::refreshHeader() {
    const auto& s = presenter_.state();
    const bool isLive = s.status == HostStatus::viewing || s.status == HostStatus::controlling;
    // The mark is replaced only when it goes from lit to unlit or back, not at each snapshot.
    if (isLive != markLit_) {
        markLit_ = isLive;
        auto* lit = new HostMarkView(18, isLive, this);
        delete header_->replaceWidget(mark_, lit);  // the layout's item for the old mark is ours to delete
        delete mark_;
        mark_ = lit;
    }
    const QString pill = q(settingsPillText(s));
    // The label holds the upper-case form, so that is what must be compared; the accessible names
    // keep the original case.
    if (pillText_->text() != pill.toUpper()) {
        pillText_->setText(pill.toUpper());
        QPalette palette = pillText_->palette();
        palette.setColor(QPalette::WindowText, isLive ? Palette::bone : Palette::ash);
        pillText_->setPalette(palette);
        pill_->setAccessibleName(pill);
        pillText_->setAccessibleName(pill);
    }
    pillDot_->setVisible(isLive);
}

// Derives the panel from the state and the time, then writes only what differs. Absent captions
// and messages hide their labels, so they take up no room.
void HostSettingsWindow::refreshPanel() {
    const auto presentation = HostPopoverPresentation::make(presenter_.state(), now(), hostPopoverTimeText());
    const HostSettingsStatusPanel panel = settingsStatusPanel(presentation);
    if (panel.symbol != panelSymbol_) {
        panelSymbol_ = panel.symbol;
        static_cast<IconTile*>(panelIcon_)->setSymbol(panel.symbol);
    }
    if (panelTitle_->text() != q(panel.title)) panelTitle_->setText(q(panel.title));
    const QString caption = panel.caption ? q(*panel.caption).toUpper() : QString();
    if (panelCaption_->text() != caption) panelCaption_->setText(caption);
    panelCaption_->setVisible(panel.caption.has_value());
    const QString message = panel.message ? q(*panel.message) : QString();
    if (panelMessage_->text() != message) panelMessage_->setText(message);
    panelMessage_->setVisible(panel.message.has_value());
    // An unchanged button list keeps its widgets, so a snapshot does not take away a button the
    // user is about to press.
    if (panel.buttons == shownButtons_) return;
    shownButtons_ = panel.buttons;
    auto* line = static_cast<QHBoxLayout*>(panelButtons_->layout());
    while (QLayoutItem* item = line->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const auto& b : panel.buttons) {
        const HostButtonKind kind = b.kind == HostSettingsStatusButton::Kind::primary ? HostButtonKind::primary
                                    : b.kind == HostSettingsStatusButton::Kind::ember ? HostButtonKind::ember
                                                                                     : HostButtonKind::plate;
        auto* button = new HostButton(q(b.title), kind, 34, false, panelButtons_);
        button->setObjectName(q(b.identifier));
        // Copied for the handler, since b refers into a local list that is gone when the click
        // comes.
        const HostPopoverAction action = b.action;
        connect(button, &QAbstractButton::clicked, this, [this, action] {
            presenter_.press(action);
            syncFlags();
        });
        line->addWidget(button);
        ++made_;
    }
    panelButtons_->setVisible(!panel.buttons.empty());
}

void HostSettingsWindow::refreshLockWarning() {
    const auto& s = presenter_.state();
    // The block depends on the warning and on whether away mode is available; when neither has
    // changed it stays as it is.
    if (s.lockWarning == shownWarning_ && s.away.available == shownWarningAway_) return;
    shownWarning_ = s.lockWarning;
    shownWarningAway_ = s.away.available;
    // Deleting null does nothing, so the first warning needs no special case. Deleting a widget
    // also takes it out of its layout.
    delete lockBlock_;
    lockBlock_ = nullptr;
    if (!s.lockWarning) return;
    const HostActions& a = presenter_.actions();
    lockBlock_ = new HostLockWarningBlock(*s.lockWarning, s.away.available, QStringLiteral("morlane.settings"),
                                          [a] { HostActions::call(a.openLockScreenSettings); },
                                          [a] { HostActions::call(a.dismissLockWarning); }, this);
    lockSlot_->addWidget(lockBlock_);
    ++made_;
}

void HostSettingsWindow::refreshColumns() {
    // Brings a run of sections in one column in line with their models, the first at index at and
    // the others after it. A known id of the same shape is updated, a known id of another shape is
    // replaced where it stands, and a new id is inserted.
    const auto place = [this](QVBoxLayout* side, const std::vector<HostSettingsSectionModel>& models, int at) {
        for (const auto& model : models) {
            auto it = sections_.find(model.id);
            if (it != sections_.end() && it->second->model().sameShape(model)) {
                it->second->update(model);
            } else {
                auto* view = new HostSettingsSectionView(model, *this, side->parentWidget());
                if (it != sections_.end()) {
                    // replaceWidget() puts the new view in the old one's position and hands back
                    // the old layout item, which the caller must delete.
                    delete side->replaceWidget(it->second, view);  // the old section's layout item
                    it->second->hide();
                    // Put off until control returns to the event loop, so that a handler of one of
                    // the old section's controls can still finish.
                    it->second->deleteLater();
                    it->second = view;
                } else {
                    side->insertWidget(at, view);
                    sections_[model.id] = view;
                }
            }
            ++at;
        }
    };
    const auto& s = presenter_.state();
    // The list must not be empty, and its last entry must be the server section: back() and
    // pop_back() below depend on both.
    auto leftModels = settingsLeftColumn(s);
    // The guest view follows the sharing section; server data comes last.
    const HostSettingsSectionModel server = leftModels.back();
    // The server model was copied above, so it survives this pop.
    leftModels.pop_back();
    place(left_, leftModels, 0);
    // The panel is inserted the first time only; later calls find it in the layout. Inserting it
    // before the server section is placed is what makes the index below right.
    if (left_->indexOf(guests_) < 0) left_->insertWidget(static_cast<int>(leftModels.size()), guests_);
    guests_->showGuests(s.guestViewingAvailable, s.guestRows, s.guestMessage);
    // One further along for the guest panel. With three left models, two sections take 0 and 1,
    // the guests 2 and the server section 3.
    place(left_, {server}, static_cast<int>(leftModels.size()) + 1);
    place(right_, settingsRightColumn(s), 0);
}

// Hands the widget to the right column's box, which then owns it, and appends it after what is
// there, the full-colour section included.
void HostSettingsWindow::addSection(QWidget* section) {
    section->setParent(right_->parentWidget());
    right_->addWidget(section);
}

void HostSettingsWindow::refreshFullColor() {
    const QSignalBlocker block(fullColor_);
    // A key that was never stored reads as off.
    fullColor_->setChecked(defaults_.boolValue(HostFullColorCopy::key).value_or(false));
}

// Opens a dialog for each raised flag that has none yet. It can be called after any action: the
// pointers show what is already open, so repeated calls do not stack dialogs. Call it after
// whatever may have raised a flag.
void HostSettingsWindow::syncFlags() {
    HostSettingsFlags& f = presenter_.flags();
    const HostViewState& s = presenter_.state();
    // A consent dialog that was closed without a choice is still there but hidden, so it is shown
    // again and not rebuilt.
    if (f.choosingBackground && consent_ != nullptr && !consent_->isVisible()) consent_->show();
    if (f.choosingBackground && consent_ == nullptr) {
        consent_ = new HostConsentDialog(
            HostConsentChoices{s.openAtLogin, s.keepAwake},
            [this](HostConsentChoices chosen) {
                presenter_.confirmBackground(chosen.openAtLogin, chosen.keepAwake);
                if (consent_) {
                    // This callback comes from the dialog itself, so the dialog is hidden now and
                    // deleted later, once its own code has returned.
                    consent_->hide();
                    consent_->deleteLater();
                    consent_ = nullptr;
                }
            },
            {}, this);
        consent_->setWindowModality(Qt::WindowModal);
        consent_->show();
    }
    if (f.showingNotices && notices_ == nullptr) {
        // Paths given in the options replace the standard ones completely.
        notices_ = new HostNoticesDialog(options_.notices.empty() ? HostNoticesDialog::searchPaths() : options_.notices, this);
        notices_->setAttribute(Qt::WA_DeleteOnClose);
        // Lowering the flag and clearing the pointer belong together: with the flag still up, the
        // next syncFlags() would open the dialog again, and with the pointer still set, it could
        // never open again.
        connect(notices_, &QDialog::finished, this, [this] {
            presenter_.flags().showingNotices = false;
            notices_ = nullptr;
        });
        notices_->open();
    }
    if (f.showingWakeRegistration && wake_ == nullptr) {
        if (presenter_.wakeSheetHasContent()) {
            // An interface check and names given in the options stand in for the system's.
            auto usable = options_.wakeInterfaces ? options_.wakeInterfaces : HostWakeRegistration::systemInterfaces();
            const auto names =
                options_.interfaceNames.empty() ? HostWakeRegistration::systemInterfaceNames() : options_.interfaceNames;
            // Both identifiers are dereferenced without a test of their own, on the strength of
            // wakeSheetHasContent() above. usable is passed twice, so it must not be moved into
            // either argument.
            wake_ = new HostWakeRegistrationDialog(*s.wakeHelperHostID, *s.wakeOwnerPairID, defaults_, usable,
                                                   HostWakeRegistration::firstUsableInterface(names, usable), this);
        } else {
            // No identifiers: an empty sheet, which Done (or Escape) still closes.
            wake_ = new QDialog(this);
            wake_->setObjectName(QStringLiteral("morlane.wake"));
            darken(wake_);
            auto* layout = new QVBoxLayout(wake_);
            auto* done = new HostButton(QStringLiteral("Done"), HostButtonKind::plate, 30, false, wake_);
            done->setObjectName(QStringLiteral("morlane.wake.done"));
            connect(done, &QAbstractButton::clicked, wake_, &QDialog::accept);
            layout->addWidget(done, 0, Qt::AlignRight);
        }
        // Shared by both forms of the sheet, so the full and the empty one are cleaned up alike.
        wake_->setAttribute(Qt::WA_DeleteOnClose);
        connect(wake_, &QDialog::finished, this, [this] {
            presenter_.flags().showingWakeRegistration = false;
            wake_ = nullptr;
        });
        wake_->open();
    }
    // One confirmation at a time, in this order. With stop and removal both raised, stop is asked
    // first and removal waits for a later syncFlags() call.
    if (confirmation_ == nullptr) {
        if (f.confirmingStop) openDialog(HostSettingsDialog::stopSharing);
        else if (f.confirmingRemoval) openDialog(HostSettingsDialog::removePhone);
        else if (f.confirmingServerRemoval) openDialog(HostSettingsDialog::removeServerRoom);
        else if (f.confirmingAwayMode) openDialog(HostSettingsDialog::awayMode);
    }
}

// Asks the question for one confirmation flag. buttonClicked carries the decision to the
// presenter, and finished lowers the matching flag however the box was closed.
void HostSettingsWindow::openDialog(HostSettingsDialog dialog) {
    const HostSettingsDialogCopy copy = settingsDialogCopy(dialog, presenter_.state());
    confirmation_ = new QMessageBox(this);
    confirmation_->setAttribute(Qt::WA_DeleteOnClose);
    confirmation_->setObjectName(q(copy.confirmIdentifier) + QStringLiteral("Dialog"));
    confirmation_->setWindowTitle(q(copy.title));
    confirmation_->setText(q(copy.title));
    confirmation_->setInformativeText(q(copy.message));
    // Turning on away mode is an ordinary acceptance; the other three end or remove something and
    // get the destructive role.
    const auto role = dialog == HostSettingsDialog::awayMode ? QMessageBox::AcceptRole : QMessageBox::DestructiveRole;
    auto* go = confirmation_->addButton(q(copy.confirm), role);
    go->setObjectName(q(copy.confirmIdentifier));
    // An empty cancel text means the standard Cancel button, with Qt's own wording.
    QAbstractButton* cancel = copy.cancel.empty() ? confirmation_->addButton(QMessageBox::Cancel)
                                                  : confirmation_->addButton(q(copy.cancel), QMessageBox::RejectRole);
    confirmation_->setEscapeButton(cancel);
    // Return and Escape both lead to cancel, so a stray key press confirms nothing. The cast holds
    // because both addButton() forms used above return a QPushButton.
    confirmation_->setDefaultButton(static_cast<QPushButton*>(cancel));
    connect(confirmation_, &QMessageBox::buttonClicked, this, [this, dialog, go](QAbstractButton* pressed) {
        if (pressed == go) presenter_.confirm(dialog);
    });
    connect(confirmation_, &QDialog::finished, this, [this, dialog] {
        HostSettingsFlags& f = presenter_.flags();
        // A new dialog value needs a case here as well as in syncFlags(); with its flag left up,
        // the question would return at the next sync.
        switch (dialog) {
        case HostSettingsDialog::stopSharing: f.confirmingStop = false; break;
        case HostSettingsDialog::removePhone: f.confirmingRemoval = false; break;
        case HostSettingsDialog::removeServerRoom: f.confirmingServerRemoval = false; break;
        case HostSettingsDialog::awayMode: f.confirmingAwayMode = false; break;
        }
        confirmation_ = nullptr;
    });
    confirmation_->open();
}

// Finds the report by id and offers to save its preview as text. An id that matches no report does
// nothing.
void HostSettingsWindow::exportReport(const std::string& id) {
    for (const auto& report : presenter_.state().diagnosticReports) {
        // The report's id is put in lower case before comparing, so the argument must be lower
        // case already.
        if (report.id.lowercaseString() != id) continue;
        // Taken now, because a new snapshot may replace the reports while the file dialog is open.
        // What is saved is the text as it was when the dialog opened.
        const QString preview = q(report.preview());
        auto* dialog = new QFileDialog(this, QStringLiteral("Export this preview"), QDir::homePath(),
                                       QStringLiteral("Text (*.txt)"));
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        // A name typed without an extension gets this one: "notes" becomes "notes.txt".
        dialog->setDefaultSuffix(QStringLiteral("txt"));
        dialog->selectFile(QStringLiteral("Morlane report.txt"));
        connect(dialog, &QFileDialog::fileSelected, this, [preview](const QString& path) {
            // QSaveFile writes to a temporary file and puts it in place on commit(), so an
            // existing file is not left half overwritten.
            QSaveFile file(path);
            if (!file.open(QIODevice::WriteOnly)) return;
            file.write(preview.toUtf8());
            file.commit();
        });
        dialog->open();
        return;
    }
}

}  // namespace morlane
