/*
 * Asks how a large file is to be opened: a dialog offers four modes as cards and hands a
 * LargeFileOpenMode to a callback, or nullopt when cancelled. The panel is built first and its
 * finished signal connected before it is shown. Clicks on radio buttons and cards meet in one
 * selection method, which then refreshes highlights and fields. Open ends the dialog only once the
 * entries pass validation, and the answer is then read from the same widgets, so they have to
 * outlive the close. Validation and answer share the parsing and conversion helpers and so see the
 * same numbers.
 */
#include "document/ui/LargeFileController.h"

#include <QFileIconProvider>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/ByteCountFormatter.h"
#include "platform/Paths.h"
#include "render/EditorTheme.h"
#include "render/ui/BandedPaint.h"
#include "render/ui/FixedPitchFont.h"
#include "render/ui/FontFiles.h"
#include "render/ui/QtConversions.h"
#include "render/ui/ThemedButtons.h"
#include "render/ui/UiMetrics.h"
#include "render/ui/ViewportRenderer.h"
#include "render/ui/WindowStacking.h"

namespace tavrin::document::ui {

namespace {

// Device rows of a card or box painted at a time (see paintRoundedBox).
constexpr int kBoxBandDeviceRows = 4;

// The theme is asked at each call, so a repaint after a change between light and dark picks up the
// new colour.
QColor separatorColor() {
    return render::toQColor(
        render::systemColor(render::SystemColor::separator, render::EditorTheme::current().dark()));
}

// The quaternary label colour at a low alpha: the resting fill of cards and boxes.
QColor restingFill() {
    QColor color = QPalette().color(QPalette::WindowText);
    color.setAlphaF(0.1 * 0.6);
    return color;
}

void paintRoundedBox(QWidget& widget, const QColor& border, double borderWidth,
                     const QColor& fill) {
    QPainter painter(&widget);
    painter.setRenderHint(QPainter::Antialiasing);
    // A pen is centred on its path, so half its width falls outside. With a 1.5 border the box
    // shrinks by 0.75 on each side and the stroke stays within the widget.
    const double inset = borderWidth / 2.0;
    const QRectF box = QRectF(widget.rect()).adjusted(inset, inset, -inset, -inset);
    painter.setPen(QPen(border, borderWidth));
    painter.setBrush(fill);
    // Antialiased, the outline and the fill make a few spans a row (dozens
    // in the rows of the rounded corners); Qt's raster engine hands more
    // than 96 to its thread pool and waits for it. Painted in bands of a few
    // device rows, the pixels are the same.
    render::paintInBands(painter, widget.rect(), kBoxBandDeviceRows, 0, [&] {
        painter.drawRoundedRect(box, ModeCardView::kCornerRadius, ModeCardView::kCornerRadius);
    });
}

// The parent may be null; the label then gets one when its layout is installed in a widget.
QLabel* smallLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setPointSizeF(render::uiPointSize(11));
    label->setFont(font);
    QPalette palette = label->palette();
    QColor secondary = palette.color(QPalette::WindowText);
    secondary.setAlphaF(0.7);
    palette.setColor(QPalette::WindowText, secondary);
    label->setPalette(palette);
    return label;
}

// No validator is set, so the field takes any text; integerValueOfText later makes a number of
// whatever was typed.
QLineEdit* numberField(int64_t value, QWidget* parent) {
    auto* field = new QLineEdit(QString::number(value), parent);
    field->setAlignment(Qt::AlignRight);
    QFont font = render::fixedPitchFont();
    font.setPointSizeF(render::uiPointSize(11));
    field->setFont(font);
    field->setFixedWidth(64);
    return field;
}

QString fileCountText(uint64_t bytes) {
    return QString::fromStdString(platform::formatByteCount(bytes, platform::kUnitsMBtoTB));
}

}  // namespace

// Reads leading blanks, one sign and then digits up to the first other character: " 12MB" gives
// 12, "-3" gives -3, and "" or "abc" gives 0. Numbers beyond the range of int64_t end at its
// limits, so the caller never sees a failure.
int64_t integerValueOfText(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulated as a negative number so that the smallest value fits.
    int64_t value = 0;
    bool saturated = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        // Tests whether value * 10 - digit would pass the minimum, before computing it. With value
        // at -922337203685477580, a digit of 8 gives exactly the minimum and is let through. For 9
        // the bound, cut toward zero, is -922337203685477579, so the number saturates.
        if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) {
            saturated = true;
            break;
        }
        value = value * 10 - digit;
    }
    if (saturated) {
        return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    if (negative) return value;
    // The minimum has no positive counterpart: "9223372036854775808" without a sign ends up here
    // and becomes the maximum.
    return value == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max()
                                                        : -value;
}

// Negative input counts as zero; nullopt means that the byte count would not fit into 64 bits.
std::optional<uint64_t> megabytesToBytes(int64_t megabytes) {
    const uint64_t value = static_cast<uint64_t>(std::max<int64_t>(megabytes, 0));
    // Dividing the limit instead of multiplying the value keeps the test itself from overflowing.
    if (value > std::numeric_limits<uint64_t>::max() / LargeFileController::kMegabyte) {
        return std::nullopt;
    }
    return value * LargeFileController::kMegabyte;
}

// Rounds the size up to whole megabytes and keeps it between 1 and the maximum. Two and a half
// megabytes give 3 if the maximum allows it; an empty file gives 1, so the end offered is still
// greater than the start of 0.
int64_t initialSliceEndMB(uint64_t fileSize) {
    // The remainder is tested separately because adding kMegabyte - 1 before dividing could
    // overflow for sizes near the top of the range.
    const uint64_t megabytes = fileSize / LargeFileController::kMegabyte +
                               (fileSize % LargeFileController::kMegabyte != 0 ? 1 : 0);
    const int64_t end =
        megabytes < static_cast<uint64_t>(LargeFileController::kMaximumInitialSliceEndMB)
            ? static_cast<int64_t>(megabytes)
            : LargeFileController::kMaximumInitialSliceEndMB;
    return std::max<int64_t>(end, 1);
}

ModeCardView::ModeCardView(QWidget* parent) : QWidget(parent) {
    // The rounded corners leave pixels unpainted, so Qt has to go on drawing the background behind
    // the card.
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void ModeCardView::paintEvent(QPaintEvent*) {
    const auto theme = render::EditorTheme::current();
    // The flag is set by updateControlStates, which also asks for the repaint.
    if (isSelected) {
        paintRoundedBox(*this, render::toQColor(theme.caret), 1.5,
                        render::toQColor(theme.caret.withAlpha(0.08)));
    } else {
        paintRoundedBox(*this, separatorColor(), 1.0, restingFill());
    }
}

void ModeCardView::mousePressEvent(QMouseEvent* event) {
    // Acts on the press, not the release. Accepting the event keeps it from travelling on to the
    // parent widget.
    if (onClick) onClick();
    event->accept();
}

GroupBoxView::GroupBoxView(QWidget* parent) : QWidget(parent) {}

void GroupBoxView::paintEvent(QPaintEvent*) {
    paintRoundedBox(*this, separatorColor(), 1.0, restingFill());
}

LargeFileController::LargeFileController(fs::path url, uint64_t fileSize)
    : url_(std::move(url)), fileSize_(fileSize) {}

// The dialog is created without a parent widget, so no Qt parent would delete it; deleting null,
// when present was never called, does nothing.
LargeFileController::~LargeFileController() {
    delete panel_;
}

void LargeFileController::present(std::function<void(std::optional<LargeFileOpenMode>)> done,
                                  bool deleteWhenDone) {
    buildPanel();
    // Checking the default button while building does not run selectMode, so the first highlight
    // and the disabled fields are set here.
    updateControlStates();
    panel_->setWindowModality(Qt::ApplicationModal);
    connect(panel_, &QDialog::finished, this,
            [this, done = std::move(done), deleteWhenDone](int code) mutable {
                if (panel_) panel_->hide();
                std::optional<LargeFileOpenMode> answer;
                // Only code 1, from openClicked, yields a mode. The fields are read now, while the
                // hidden panel still exists.
                if (code == 1) answer = resultMode();
                // The exchange leaves done empty, so a second finished signal would not answer
                // again.
                auto finish = std::exchange(done, nullptr);
                // deleteLater waits for the event loop, so the controller still exists while the
                // callback runs below.
                if (deleteWhenDone) deleteLater();
                if (finish) finish(answer);
            });
    // Above the window in front, the one whose hand-over or open asked.
    render::presentPanel(*panel_);
}

// Makes the whole card act like its radio button. The card takes over content through its layout,
// and gets a parent itself when buildPanel adds it to the column of cards.
ModeCardView* LargeFileController::makeCard(QRadioButton* radio, QWidget* content) {
    auto* card = new ModeCardView();
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(14, 10, 14, 10);
    layout->addWidget(content);
    // The QPointer turns null once the radio button is destroyed, so a late click finds nothing to
    // select.
    QPointer<QRadioButton> weakRadio = radio;
    card->onClick = alive_.guard([this, weakRadio] {
        if (weakRadio) selectMode(weakRadio);
    });
    // These are plain pointers to widgets that the panel owns, which is why buildPanel clears the
    // list when it starts over.
    modeCards.emplace_back(radio, card);
    return card;
}

void LargeFileController::buildPanel() {
    // Fonts come next: a font configuration load under way is waited for,
    // not repeated.
    render::loadFontConfiguration();
    // Deleting the dialog takes its child widgets with it. The member pointers to radio buttons,
    // fields and rows are set anew in the loop below, so each build has to assign all of them.
    delete panel_;
    panel_ = new QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    panel_->setWindowTitle(QStringLiteral("Open Large File"));
    panel_->setModal(true);

    struct ModeSpec {
        // The address of the member, so that the loop can create the button and store it where the
        // other methods look for it.
        QRadioButton** radio;
        const char* title;
        const char* description;
    };
    const ModeSpec specs[] = {
        {&modeWholeFile, "Whole-File Virtual",
         "Index the entire file. All operations work against the full file."},
        {&modeSlice, "Windowed Slice",
         "Load only a specific byte range. Faster open. Save reconstructs the full file."},
        {&modeTail, "Tail", "Load only the last N megabytes. Best for live logs."},
        {&modeReadOnly, "Read-Only Inspect",
         "Maximum scroll and search performance. Editing disabled."},
    };

    modeCards.clear();
    auto* cards = new QWidget();
    auto* cardsLayout = new QVBoxLayout(cards);
    cardsLayout->setContentsMargins(0, 0, 0, 0);
    cardsLayout->setSpacing(8);
    for (const auto& spec : specs) {
        auto* content = new QWidget();
        auto* stack = new QVBoxLayout(content);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(4);
        auto* radio = new QRadioButton(QString::fromUtf8(spec.title));
        // Qt's own exclusion works among buttons with the same parent, but here each has its own
        // content widget. With it switched off, selectMode is what keeps a single button checked.
        radio->setAutoExclusive(false);
        QFont radioFont = radio->font();
        radioFont.setPointSizeF(render::uiPointSize(13));
        radioFont.setWeight(QFont::Medium);
        radio->setFont(radioFont);
        // Without auto-exclusion, a click on the checked button unchecks it first; selectMode then
        // checks it again, so a mode stays chosen.
        connect(radio, &QRadioButton::clicked, this, [this, radio] { selectMode(radio); });
        *spec.radio = radio;
        stack->addWidget(radio);

        auto* descriptionRow = new QHBoxLayout();
        descriptionRow->setContentsMargins(20, 0, 0, 0);
        auto* description = smallLabel(QString::fromUtf8(spec.description), content);
        description->setWordWrap(true);
        description->setMaximumWidth(480);
        descriptionRow->addWidget(description);
        stack->addLayout(descriptionRow);

        // The member was assigned a few lines above, and this comparison relies on that to tell
        // which card is being built.
        if (radio == modeSlice || radio == modeTail) {
            auto* row = new QWidget(content);
            auto* rowLayout = new QHBoxLayout(row);
            rowLayout->setContentsMargins(20, 0, 0, 0);
            rowLayout->setSpacing(6);
            if (radio == modeSlice) {
                sliceStartField = numberField(0, row);
                sliceEndField = numberField(initialSliceEndMB(fileSize_), row);
                rowLayout->addWidget(smallLabel(QStringLiteral("Bytes (MB):"), row));
                rowLayout->addWidget(sliceStartField);
                rowLayout->addWidget(smallLabel(QStringLiteral("\u2013"), row));
                rowLayout->addWidget(sliceEndField);
                sliceParamsRow = row;
            } else {
                tailField = numberField(kInitialTailMB, row);
                rowLayout->addWidget(smallLabel(QStringLiteral("Last"), row));
                rowLayout->addWidget(tailField);
                rowLayout->addWidget(smallLabel(QStringLiteral("MB"), row));
                tailParamsRow = row;
            }
            rowLayout->addStretch(1);
            stack->addWidget(row);
        }
        cardsLayout->addWidget(makeCard(radio, content));
    }
    // setChecked does not emit clicked, so this sets the default without touching highlights or
    // fields.
    modeWholeFile->setChecked(true);

    // Header: the file's icon, its name and how large it is.
    auto* header = new QHBoxLayout();
    header->setSpacing(10);
    auto* icon = new QLabel();
    icon->setPixmap(
        QFileIconProvider().icon(QFileInfo(QString::fromStdString(url_.string()))).pixmap(36, 36));
    icon->setFixedSize(36, 36);
    header->addWidget(icon);
    auto* names = new QVBoxLayout();
    names->setSpacing(2);
    auto* name = new QLabel(QString::fromStdString(platform::displayPath(url_.filename())));
    QFont nameFont = name->font();
    nameFont.setPointSizeF(render::uiPointSize(13));
    nameFont.setWeight(QFont::DemiBold);
    name->setFont(nameFont);
    name->setObjectName(QStringLiteral("fileName"));
    names->addWidget(name);
    // Capped at the largest int64_t before formatting, as the size may use the full unsigned
    // range.
    const uint64_t shownSize =
        std::min<uint64_t>(fileSize_, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
    auto* subtitle =
        smallLabel(fileCountText(shownSize) + QStringLiteral(" \u2014 larger than the ") +
                       fileCountText(LargeFileOpenMode::kChooserThresholdBytes) +
                       QStringLiteral(" fast-open threshold"),
                   nullptr);
    subtitle->setObjectName(QStringLiteral("subtitle"));
    names->addWidget(subtitle);
    header->addLayout(names, 1);

    auto* openAs = smallLabel(QStringLiteral("Open as:"), nullptr);
    QFont openAsFont = openAs->font();
    openAsFont.setWeight(QFont::DemiBold);
    openAs->setFont(openAsFont);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(10);
    buttons->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("cancelButton"));
    // A focused auto-default button would take the Enter key for itself; with this off, Enter goes
    // to Open, the default button.
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, &LargeFileController::cancelClicked);
    buttons->addWidget(cancel);
    auto* open = render::AccentButton::make(QStringLiteral("Open"), [this] { openClicked(); });
    open->setObjectName(QStringLiteral("openButton"));
    open->setMinimumWidth(90);
    open->setDefault(true);
    open->setAutoDefault(true);
    buttons->addWidget(open);

    // Created on the panel, this layout gives the widgets added below, so far without a parent, to
    // the dialog, which then deletes them with itself.
    auto* main = new QVBoxLayout(panel_);
    main->setContentsMargins(20, 16, 20, 16);
    main->setSpacing(6);
    main->addLayout(header);
    main->addSpacing(10);
    main->addWidget(openAs);
    main->addWidget(cards);
    main->addSpacing(10);
    main->addLayout(buttons);

    // Escape reaches QDialog::reject(), which ends the session with 0 like Cancel.
    // The designed width, wider where a large font needs more.
    main->activate();
    // The minimum is taken after the layout has been activated, so it reflects the fonts set
    // above; adjustSize then fits the height to the fixed width.
    panel_->setFixedWidth(std::max(kPanelWidth, main->minimumSize().width()));
    panel_->adjustSize();

    const auto theme = render::EditorTheme::current();
    QPalette palette = panel_->palette();
    palette.setColor(QPalette::Window, render::toQColor(theme.statusBarBackground));
    panel_->setPalette(palette);
    panel_->setAutoFillBackground(true);
}

void LargeFileController::selectMode(QRadioButton* button) {
    for (QRadioButton* radio : {modeWholeFile, modeSlice, modeTail, modeReadOnly}) {
        // Changing the checked state from code emits no clicked signal, so the loop does not call
        // back into this method.
        if (radio) radio->setChecked(radio == button);
    }
    updateControlStates();
}

// The radio buttons hold the choice; highlights and enabled fields are derived from them here, so
// this has to run after every change to them.
void LargeFileController::updateControlStates() {
    for (auto& [radio, card] : modeCards) {
        card->isSelected = radio->isChecked();
        card->update();
    }
    const bool slice = modeSlice && modeSlice->isChecked();
    const bool tail = modeTail && modeTail->isChecked();
    if (sliceStartField) sliceStartField->setEnabled(slice);
    if (sliceEndField) sliceEndField->setEnabled(slice);
    if (tailField) tailField->setEnabled(tail);
    // Disabled rows are drawn dimmed by the style; the whole row follows.
    if (sliceParamsRow) sliceParamsRow->setEnabled(slice);
    if (tailParamsRow) tailParamsRow->setEnabled(tail);
}

// When alertPresenter is set, it receives the text and no message box appears.
void LargeFileController::showAlert(const QString& message) {
    if (alertPresenter) {
        alertPresenter(message);
        return;
    }
    // Window-modal over the panel, which stays up; no event loop of its own.
    auto* alert = new QMessageBox(QMessageBox::Warning, QStringLiteral("Open Large File"), message,
                                  QMessageBox::Ok, panel_);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->open();
}

// Stops at the first problem, so one alert appears at a time. The two modes without fields pass
// unchecked. Text that is not a number reads as 0: an empty start is accepted, an empty end or
// tail is refused.
bool LargeFileController::validate() {
    if (modeSlice->isChecked()) {
        const int64_t start = integerValueOfText(sliceStartField->text().toStdString());
        const int64_t end = integerValueOfText(sliceEndField->text().toStdString());
        // A negative start counts as 0, as it does in megabytesToBytes: -5 to 3 passes and means 0
        // to 3, while 4 to 4 is refused.
        if (end < 0 || std::max<int64_t>(start, 0) >= end) {
            showAlert(QStringLiteral("Slice end must be greater than start."));
            return false;
        }
        const auto startBytes = megabytesToBytes(start);
        // The start has to lie inside the file: at exactly 10 megabytes, 9 is accepted and 10
        // refused. An end past the file is let through, because resultMode cuts it to the file
        // size.
        if (!startBytes || fileSize_ <= *startBytes) {
            // The size as the panel's header names it.
            showAlert(QStringLiteral("Slice start is past the end of the file (%1).")
                          .arg(fileCountText(fileSize_)));
            return false;
        }
        if (!megabytesToBytes(end)) {
            showAlert(QStringLiteral("Slice end is too large."));
            return false;
        }
    }
    if (modeTail->isChecked()) {
        const int64_t tail = integerValueOfText(tailField->text().toStdString());
        // Only the lower bound is checked against the entry itself; a tail longer than the file is
        // accepted and later shortened to the whole file.
        if (tail <= 0) {
            showAlert(QStringLiteral("Tail size must be at least 1 MB."));
            return false;
        }
        if (!megabytesToBytes(tail)) {
            showAlert(QStringLiteral("Tail size is too large."));
            return false;
        }
    }
    return true;
}

// Converts the fields again and limits each value to the file size. In a file of 250 megabytes, a
// slice from 200 to 300 becomes 200 to 250, and a tail of 300 covers all 250.
LargeFileOpenMode LargeFileController::resultMode() const {
    const auto bytesOf = [this](const QLineEdit* field) {
        const auto bytes = megabytesToBytes(integerValueOfText(field->text().toStdString()));
        // An unrepresentable size becomes the largest value and so ends up as the file size; after
        // validate has passed, this fallback is not needed.
        return std::min(fileSize_, bytes.value_or(std::numeric_limits<uint64_t>::max()));
    };
    if (modeSlice->isChecked()) {
        return LargeFileOpenMode::windowedSlice(bytesOf(sliceStartField), bytesOf(sliceEndField));
    }
    if (modeTail->isChecked()) return LargeFileOpenMode::tail(bytesOf(tailField));
    if (modeReadOnly->isChecked()) return LargeFileOpenMode::readOnlyInspect();
    // Also the answer when none of the other three buttons is checked.
    return LargeFileOpenMode::wholeFileVirtual();
}

void LargeFileController::openClicked() {
    // A refused entry leaves the panel open for correction. Code 1 is what the finished handler
    // takes as consent.
    if (panel_ && validate()) panel_->done(1);
}

void LargeFileController::cancelClicked() {
    // Nothing is validated here, so a bad entry does not stand in the way of cancelling; code 0
    // makes the callback receive nullopt.
    if (panel_) panel_->done(0);
}

}  // namespace tavrin::document::ui
