#include "window/StatusBarView.h"

#include <QAccessible>
#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <numeric>

#include "platform/ByteCountFormatter.h"
#include "render/EditorTheme.h"
#include "render/ui/BadgeColors.h"
#include "render/ui/ElidingLabel.h"
#include "render/ui/QtConversions.h"
#include "render/ui/UiMetrics.h"
#include "render/ui/ViewportRenderer.h"

namespace tavrin::window {

namespace {

const char* kBadgeTextProperty = "tavrinBadgeText";
const char* kBadgeTintProperty = "tavrinBadgeTint";

// A badge: its text in the label's palette, over a rounded background it
// paints itself. Colours and padding are set directly rather than through a
// style sheet, which would give each badge a style of its own to parse and
// polish whenever one is made (a window's first frame made two).
class BadgeView final : public QLabel {
public:
    explicit BadgeView(QWidget* parent) : QLabel(parent) {
        setContentsMargins(kHorizontalPadding, kVerticalPadding, kHorizontalPadding,
                           kVerticalPadding);
    }

    void setColors(const QColor& text, const QColor& background) {
        QPalette colors = palette();
        colors.setColor(QPalette::WindowText, text);
        setPalette(colors);
        background_ = background;
        update();
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        {
            QPainter painter(this);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            painter.setBrush(background_);
            painter.drawRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
        }
        QLabel::paintEvent(event);
    }

private:
    static constexpr int kHorizontalPadding = 2;
    static constexpr int kVerticalPadding = 1;
    static constexpr double kCornerRadius = 4.0;
    QColor background_;
};

// A badge keeps a fixed size (see fitWidthInSteps): a followed log's lag
// changes its text with every block read.
void setBadgeText(QLabel* view, const std::string& text) {
    const QString value = QString::fromStdString(text);
    if (view->property(kBadgeTextProperty).toString() == value) return;
    view->setText(QStringLiteral("\u2009") + value + QStringLiteral("\u2009"));
    view->setProperty(kBadgeTextProperty, value);
    view->setObjectName(value);
    view->ensurePolished();
    const int digit = std::max(1, view->fontMetrics().horizontalAdvance(QLatin1Char('0')));
    fitWidthInSteps(*view, view->sizeHint().width(), 2 * digit);
}

// The right-hand label: plain text (what assistive technologies read),
// drawn as runs of two colours, the emphasised one in the medium weight. A
// rich text label made, laid out and drew a text document for the same
// three runs, in every window's first frame and at every change.
class RunsLabel final : public QLabel {
public:
    using Run = StatusBarView::MessageRun;

    static QFont emphasisedFont(QFont font) {
        font.setWeight(QFont::Medium);
        return font;
    }

    explicit RunsLabel(QWidget* parent) : QLabel(parent) { setTextFormat(Qt::PlainText); }

    void setRuns(std::vector<Run> runs) {
        // The caret's every move lays the bar out again and hands the same
        // runs: nothing to measure or repaint then.
        if (runs == runs_) return;
        QString plain;
        for (const Run& run : runs) plain += run.text;
        runs_ = std::move(runs);
        widths_ = runWidths(font(), runs_);
        if (text() != plain) {
            setText(plain);
        } else {
            update();
        }
    }

    // The width each run takes in `font` (the emphasised ones in its
    // medium weight).
    static std::vector<double> runWidths(const QFont& font, const std::vector<Run>& runs) {
        const QFontMetricsF regular(font);
        const QFontMetricsF emphasised(emphasisedFont(font));
        std::vector<double> widths;
        for (const Run& run : runs)
            widths.push_back((run.emphasised ? emphasised : regular).horizontalAdvance(run.text));
        return widths;
    }

protected:
    void changeEvent(QEvent* event) override {
        if (event->type() == QEvent::FontChange) widths_ = runWidths(font(), runs_);
        QLabel::changeEvent(event);
    }

    // Measured when the runs or the font change, not at every paint.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
        const QFont emphasised = emphasisedFont(font());
        const std::vector<double>& widths = widths_;
        const double total = std::accumulate(widths.begin(), widths.end(), 0.0);
        const Qt::Alignment horizontal = alignment() & Qt::AlignHorizontal_Mask;
        double x = area.left();
        if (horizontal & Qt::AlignRight) x = area.right() + 1 - total;
        if (horizontal & Qt::AlignHCenter) x = area.left() + (area.width() - total) / 2;
        painter.setClipRect(area);
        for (size_t i = 0; i < runs_.size(); ++i) {
            const Run& run = runs_[i];
            painter.setFont(run.emphasised ? emphasised : font());
            painter.setPen(run.color);
            painter.drawText(QRectF(x, area.top(), widths[i] + 1, area.height()),
                             Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, run.text);
            x += widths[i];
        }
    }

private:
    std::vector<Run> runs_;
    std::vector<double> widths_;  // of runs_, in the label's font
};

// The bar's labels take its own font at their size, as its badges and its
// folder do: one font engine per size and weight for the whole bar (a new
// engine costs each window's first frame a font match), and a style hint
// would only change which family stands in for one that is missing.
QFont labelFont(const QWidget& bar, double points, QFont::Weight weight) {
    QFont font = render::uiFont(bar.font(), points);
    font.setWeight(weight);
    return font;
}

QColor secondaryTextColor(const QPalette& palette) {
    QColor color = palette.color(QPalette::WindowText);
    color.setAlphaF(0.65);
    return color;
}

bool isDark() {
    return render::EditorTheme::current().dark();
}

QColor systemQColor(render::SystemColor color) {
    return render::toQColor(render::systemColor(color, isDark()));
}

// A message's colour: neutral news in the bar's own text colour, warnings
// and errors in the desktop's orange and red, made readable on the bar.
QColor messageColor(MessageSeverity severity, const QPalette& palette) {
    switch (severity) {
        case MessageSeverity::neutral:
            break;
        case MessageSeverity::warning:
            return render::readableOn(systemQColor(render::SystemColor::orange),
                                      palette.color(QPalette::Window));
        case MessageSeverity::error:
            return render::readableOn(systemQColor(render::SystemColor::red),
                                      palette.color(QPalette::Window));
    }
    return palette.color(QPalette::WindowText);
}

// The separator's row above the labels.
constexpr int kTopMargin = 1;

// The labels of the bar have fixed sizes that hold their texts: a label
// whose size is fixed asks for no new layout of the bar when its text
// changes, which a caret moving or a line count changing on every key would
// otherwise cost (the size hints of the labels, the rich text of the
// right-hand one laid out once more). The width a text needs grows at once
// when the text needs more, in steps of two digits, and shrinks only when
// the text needs two steps less, so that it stays put while digits come and
// go (`current` is the width the label's text needed so far, 0 for none).
// The widths are measured from the fonts, a digit more for safety: a
// label's own size hint grows with its fixed width and cannot tell.
int steppedWidth(const QLabel& label, int current, int textWidth) {
    const int digit = std::max(1, label.fontMetrics().horizontalAdvance(QLatin1Char('0')));
    const int step = 2 * digit;
    const QMargins margins = label.contentsMargins();
    const int needed = textWidth + digit + margins.left() + margins.right() + 2 * label.margin();
    if (current > 0 && needed <= current && needed > current - 2 * step) return current;
    return (needed + step - 1) / step * step;
}

void setFixedWidthIfChanged(QWidget& widget, int width) {
    if (widget.minimumWidth() != width || widget.maximumWidth() != width)
        widget.setFixedWidth(width);
}

std::string uppercasedASCII(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

}  // namespace

void fitWidthInSteps(QWidget& widget, int needed, int step) {
    step = std::max(1, step);
    const int width = widget.maximumWidth();
    const bool fixed = width == widget.minimumWidth();
    if (fixed && needed <= width && needed > width - 2 * step) return;
    widget.setFixedWidth((needed + step - 1) / step * step);
}

std::string formatStatusBytes(uint64_t bytes) {
    return platform::formatByteCount(
        std::min<uint64_t>(bytes, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())),
        platform::kUnitsAll);
}

DiagnosticsLine composeDiagnosticsLine(const DocumentDiagnostics& d,
                                       const std::optional<std::string>& csvMetricsOverride,
                                       const std::optional<std::string>& csvStatusText,
                                       int jobsCount) {
    DiagnosticsLine line;
    line.head = d.encoding + " \u00b7 " + uppercasedASCII(d.lineEnding) + "   ";
    if (csvMetricsOverride) {
        line.emphasised = *csvMetricsOverride;
    } else {
        const int64_t count = d.indexComplete ? d.indexedLines : d.estimatedLines;
        // The size is the file's as the document stands now: a followed log
        // grows past the part of the file mapped at open, edits change it too,
        // and a byte-order mark outside the text counts.
        line.emphasised = (d.indexComplete ? "" : "~") + platform::formatGroupedInteger(count) +
                          (count == 1 ? " line" : " lines") + " \u00b7 " +
                          formatStatusBytes(d.fileSize);
    }
    if (!d.indexComplete) {
        const auto percent =
            static_cast<int64_t>(std::lround(std::clamp(d.indexProgressFraction, 0.0, 1.0) * 100));
        line.tail += "   Indexing " + std::to_string(percent) + "%";
    }
    if (csvStatusText) line.tail += "   " + *csvStatusText;
    if (jobsCount >= 1) {
        line.tail += "   \u2699 " + std::to_string(jobsCount) + (jobsCount == 1 ? " job" : " jobs");
    }
    return line;
}

StatusBarView::StatusBarView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("statusBar"));
    setFixedHeight(kHeight);
    // The bar never holds its window wider than the window is: its labels
    // give way to the width it gets (applyLabelWidths).
    setMinimumWidth(1);
    setAutoFillBackground(true);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, kTopMargin, 10, 0);
    layout->setSpacing(0);

    // The position is cut with "…" when the bar is too narrow for it.
    positionLabel = new render::ElidingLabel(this, Qt::ElideRight);
    positionLabel->setObjectName(QStringLiteral("positionLabel"));
    positionLabel->setFont(labelFont(*this, 11, QFont::Normal));
    positionLabel->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
    positionLabel->setFixedHeight(kHeight - kTopMargin);
    layout->addWidget(positionLabel);
    layout->addSpacing(kGap);

    badgesStack = new QWidget(this);
    badgesLayout_ = new QHBoxLayout(badgesStack);
    badgesLayout_->setContentsMargins(0, 0, 0, 0);
    badgesLayout_->setSpacing(5);
    layout->addWidget(badgesStack, 0, Qt::AlignVCenter);
    layout->addSpacing(kGap);

    // The folder gives way first when the bar is narrow, cut in its middle.
    pathLabel = new render::ElidingLabel(this);
    pathLabel->setObjectName(QStringLiteral("pathLabel"));
    pathLabel->setFont(labelFont(*this, 11, QFont::Normal));
    layout->addWidget(pathLabel, 1);
    layout->addSpacing(kGap);

    label = new RunsLabel(this);
    label->setObjectName(QStringLiteral("statusLabel"));
    label->setFont(labelFont(*this, 11, QFont::Normal));
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label->setFixedHeight(kHeight - kTopMargin);
    layout->addWidget(label, 0);

    applyColors();
}

StatusBarView::~StatusBarView() = default;

void StatusBarView::applyColors() {
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window,
                     chromeBackgroundOverride.value_or(QPalette().color(QPalette::Window)));
    setPalette(palette);
    QPalette secondary = positionLabel->palette();
    secondary.setColor(QPalette::WindowText, secondaryTextColor(palette));
    positionLabel->setPalette(secondary);
    QPalette tertiary = pathLabel->palette();
    QColor tertiaryColor = palette.color(QPalette::WindowText);
    tertiaryColor.setAlphaF(0.45);
    tertiary.setColor(QPalette::WindowText, tertiaryColor);
    pathLabel->setPalette(tertiary);
    // The badges' colours follow the bar's: new views in the new colours.
    if (lastDiagnostics) {
        currentBadges.clear();
        newBadgeViews_ = true;
        rebuildBadges(*lastDiagnostics);
    }
    update();
}

void StatusBarView::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    QPainter painter(this);
    // The separator along the top edge, one pixel high. A one-row fill is
    // the same pixels as a line and never waits on the paint thread pool.
    painter.fillRect(QRect(0, 0, width(), 1), systemQColor(render::SystemColor::separator));
}

void StatusBarView::showMessage(const std::string& text, bool persistent, double duration,
                                MessageSeverity severity) {
    bannerTimer.cancel();
    banner = text;
    bannerIsPersistent = persistent;
    bannerSeverity = severity;
    refreshLabel();

    // Every message is announced to assistive technologies.
    label->setAccessibleName(QString::fromStdString(text));
    if (QAccessible::isActive()) {
        QAccessibleEvent announcement(label, QAccessible::Alert);
        QAccessible::updateAccessibility(&announcement);
    }

    if (!persistent) {
        bannerTimer = platform::Timer(platform::mainLoop().schedule(duration, alive_.guard([this] {
            bannerTimer.release();
            clearMessage();
        })));
    }
}

void StatusBarView::clearMessage() {
    bannerTimer.cancel();
    banner.reset();
    bannerIsPersistent = false;
    bannerSeverity = MessageSeverity::neutral;
    refreshLabel();
}

void StatusBarView::refreshLabel() {
    const QPalette& palette = this->palette();
    if (banner) {
        labelText_ = *banner;
        labelColor_ = messageColor(bannerSeverity, palette);
        setMessageRuns({{QString::fromStdString(*banner), labelColor_}});
        return;
    }
    if (!lastDiagnostics) return;
    const DiagnosticsLine line =
        composeDiagnosticsLine(*lastDiagnostics, csvMetricsOverride, csvStatusText, jobsCount);
    labelText_ = line.text();
    labelColor_ = secondaryTextColor(palette);
    // The counts stand out by their weight and full text colour; a colour of
    // their own would read as a warning.
    const QColor emphasis = palette.color(QPalette::WindowText);
    setMessageRuns({{QString::fromStdString(line.head), labelColor_},
                    {QString::fromStdString(line.emphasised), emphasis, true},
                    {QString::fromStdString(line.tail), labelColor_}});
}

void StatusBarView::setPosition(std::optional<int64_t> line, std::optional<int64_t> column) {
    QString text;
    if (line) {
        std::string position = "Ln " + platform::formatGroupedInteger(*line + 1);
        if (column) position += ", Col " + platform::formatGroupedInteger(*column + 1);
        text = QString::fromStdString(position);
    }
    setPositionText(text);
}

void StatusBarView::setPositionText(const QString& text) {
    if (positionLabel->text() == text) return;
    positionLabel->setText(text);
    positionNeeded_ = steppedWidth(*positionLabel, positionNeeded_,
                                   QFontMetrics(positionLabel->font()).horizontalAdvance(text));
    applyLabelWidths();
}

void StatusBarView::setMessageRuns(std::vector<MessageRun> runs) {
    std::erase_if(runs, [](const MessageRun& run) { return run.text.isEmpty(); });
    if (runs == messageRuns_) return;
    messageRuns_ = std::move(runs);
    const std::vector<double> widths = RunsLabel::runWidths(label->font(), messageRuns_);
    const double textWidth = std::accumulate(widths.begin(), widths.end(), 0.0);
    messageNeeded_ = steppedWidth(*label, messageNeeded_, static_cast<int>(std::ceil(textWidth)));
    applyLabelWidths();
}

void StatusBarView::applyLabelWidths() {
    // What the labels' texts need; where the bar is too narrow for both
    // (the folder has given way already), the message keeps at least half
    // of the room and the position the rest, each cut with "…".
    int position = positionNeeded_;
    int message = messageNeeded_;
    if (const QLayout* row = layout(); row && width() > 0) {
        const QMargins margins = row->contentsMargins();
        const int room = std::max(0, width() - margins.left() - margins.right() - 3 * kGap -
                                         badgesStack->sizeHint().width());
        if (position + message > room) {
            message = std::min(message, std::max(room / 2, room - position));
            position = std::max(0, std::min(position, room - message));
        }
    }
    setFixedWidthIfChanged(*positionLabel, position);
    setFixedWidthIfChanged(*label, message);
    std::vector<MessageRun> shown;
    if (message < messageNeeded_) {
        const int digit = std::max(1, label->fontMetrics().horizontalAdvance(QLatin1Char('0')));
        shown.push_back(
            {label->fontMetrics().elidedText(QString::fromStdString(labelText_), Qt::ElideRight,
                                             std::max(0, message - 2 * digit)),
             labelColor_});
    } else {
        shown = messageRuns_;
    }
    static_cast<RunsLabel*>(label)->setRuns(std::move(shown));
}

void StatusBarView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    applyLabelWidths();
}

void StatusBarView::setContextBadges(const std::vector<std::string>& badges) {
    if (badges == contextBadges) return;
    contextBadges = badges;
    if (lastDiagnostics) rebuildBadges(*lastDiagnostics);
}

void StatusBarView::rebuildBadges(const DocumentDiagnostics& d) {
    std::vector<Badge> badges;
    for (const auto& text : contextBadges) badges.push_back({text, std::nullopt, std::nullopt});
    const bool wholeFile = d.openModeLabel.starts_with("Whole-File");
    badges.push_back(
        {d.openModeLabel,
         systemQColor(wholeFile ? render::SystemColor::green : render::SystemColor::orange),
         std::nullopt});
    if (d.isReadOnly)
        badges.push_back({"Read-Only", systemQColor(render::SystemColor::orange), {}});
    if (d.isTailFollowing) {
        if (d.tailLagBytes > 0) {
            badges.push_back(
                {"Following \u00b7 " + formatStatusBytes(d.tailLagBytes) + " behind",
                 systemQColor(render::SystemColor::orange),
                 "The file is growing faster than one poll absorbs. View \u25b8 Log \u25b8 Catch "
                 "Up to Live skips to the end."});
        } else {
            badges.push_back({"Following", systemQColor(render::SystemColor::green), {}});
        }
    }

    std::vector<std::string> texts;
    for (const auto& badge : badges) texts.push_back(badge.text);
    if (texts == currentBadges) return;
    currentBadges = texts;
    // Badges that only say something else (a followed log's lag, per block)
    // keep their views: a new view parses its style sheet again.
    const std::vector<QLabel*> views = badgeViews();
    const auto looksAlike = [](const QLabel* view, const Badge& badge) {
        return view->property(kBadgeTintProperty).value<QColor>() ==
                   badge.tint.value_or(QColor()) &&
               view->toolTip() == QString::fromStdString(badge.tooltip.value_or(std::string()));
    };
    const bool keepViews = !newBadgeViews_;
    newBadgeViews_ = false;
    if (keepViews && views.size() == badges.size() &&
        std::equal(views.begin(), views.end(), badges.begin(), looksAlike)) {
        for (size_t i = 0; i < badges.size(); ++i) setBadgeText(views[i], badges[i].text);
        applyLabelWidths();
        return;
    }
    while (QLayoutItem* item = badgesLayout_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    for (const auto& badge : badges) badgesLayout_->addWidget(makeBadgeView(badge));
    applyLabelWidths();
}

QLabel* StatusBarView::makeBadgeView(const Badge& badge) {
    auto* view = new BadgeView(badgesStack);
    view->setProperty(kBadgeTintProperty, badge.tint.value_or(QColor()));
    view->setAlignment(Qt::AlignCenter);
    view->setFont(labelFont(*this, 10, QFont::Medium));
    const QColor labelColor = palette().color(QPalette::WindowText);
    const QColor bar = palette().color(QPalette::Window);
    QColor text;
    QColor background;
    if (badge.tint) {
        const QColor& tint = *badge.tint;
        text = QColor::fromRgbF(tint.redF() * 0.8f + labelColor.redF() * 0.2f,
                                tint.greenF() * 0.8f + labelColor.greenF() * 0.2f,
                                tint.blueF() * 0.8f + labelColor.blueF() * 0.2f);
        background = tint;
        background.setAlphaF(0.16f);
    } else {
        text = secondaryTextColor(palette());
        background = labelColor;
        background.setAlphaF(0.1f);
    }
    // The text darkened or lightened where its tint alone reads too faintly
    // on the badge (orange and green on a light bar, any tint on a dark one).
    background = render::composited(background, bar);
    text = render::readableOn(text, background);
    render::setBadgeColors(*view, text, background);
    view->setColors(text, background);
    if (badge.tooltip) view->setToolTip(QString::fromStdString(*badge.tooltip));
    view->installEventFilter(this);
    // Sized once its font and style are set.
    setBadgeText(view, badge.text);
    view->setFixedHeight(view->sizeHint().height());
    return view;
}

std::vector<QLabel*> StatusBarView::badgeViews() const {
    std::vector<QLabel*> views;
    for (int i = 0; i < badgesLayout_->count(); ++i) {
        if (auto* view = qobject_cast<QLabel*>(badgesLayout_->itemAt(i)->widget())) {
            views.push_back(view);
        }
    }
    return views;
}

bool StatusBarView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonRelease) {
        badgeClicked(watched);
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void StatusBarView::badgeClicked(QObject* badge) {
    if (!badge) return;
    const QString text = badge->property(kBadgeTextProperty).toString();
    if (text.isEmpty() || !onBadgeClick) return;
    onBadgeClick(text.toStdString());
}

}  // namespace tavrin::window
