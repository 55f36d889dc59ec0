// Floating chunk capsules: drawing, placement over the pane, fades, hover.

#include "window/WindowCapsules.h"

#include <QEnterEvent>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>

#include <algorithm>
#include <cmath>

#include "render/EditorTheme.h"
#include "render/ui/BandedPaint.h"
#include "render/ui/QtConversions.h"
#include "render/ui/ThemedButtons.h"
#include "render/ui/UiMetrics.h"
#include "render/ui/ViewportRenderer.h"

namespace tavrin::window {

namespace {

// Rows of device pixels painted at a time: the pill's rounded ends give up
// to about ten spans a row, the pool takes fills of more than 96.
constexpr int kBandDeviceRows = 8;

QColor blended(const QColor& from, const QColor& to, double fraction) {
    auto mix = [fraction](int a, int b) {
        return static_cast<int>(std::lround(a + (b - a) * fraction));
    };
    return QColor(mix(from.red(), to.red()), mix(from.green(), to.green()),
                  mix(from.blue(), to.blue()), mix(from.alpha(), to.alpha()));
}

}  // namespace

FloatingCapsule::FloatingCapsule(const QString& title, Edge edge, std::function<void()> action,
                                 QWidget* host)
    : QWidget(host), edge_(edge) {
    setObjectName(edge == Edge::top ? QStringLiteral("loadPreviousCapsule")
                                    : QStringLiteral("loadNextCapsule"));
    setAttribute(Qt::WA_TranslucentBackground);
    button_ = new QPushButton(title, this);
    button_->setFlat(true);
    // A click loads more of the file and leaves the keyboard with the text:
    // the capsule fades out afterwards, and keys sent to a hidden button's
    // successor would be lost (Ctrl+End would not reach the new end).
    button_->setFocusPolicy(Qt::NoFocus);
    button_->setCursor(Qt::PointingHandCursor);
    QFont font = button_->font();
    font.setPointSizeF(render::uiPointSize(12));
    font.setWeight(QFont::Medium);
    button_->setFont(font);
    button_->setStyleSheet(
        QStringLiteral("QPushButton { border: none; background: transparent; }"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(kHorizontalPadding, kVerticalPadding, kHorizontalPadding,
                               kVerticalPadding);
    layout->addWidget(button_);
    setMinimumHeight(kMinimumHeight);
    connect(button_, &QPushButton::clicked, this, [action = std::move(action)] {
        if (action) action();
    });

    // The fade runs on an opacity effect; a widget takes one graphics effect,
    // so the shadow is drawn by the paint event.
    effect_ = new QGraphicsOpacityEffect(this);
    effect_->setOpacity(0.0);
    setGraphicsEffect(effect_);
    hide();
    themeObserver_ =
        std::make_unique<render::ThemeObserver>(alive_.guard([this] { applyColors(); }));
    applyColors();
    if (host) host->installEventFilter(this);
    adjustSize();
    place();
}

FloatingCapsule::~FloatingCapsule() = default;

double FloatingCapsule::opacity() const {
    return effect_->opacity();
}

void FloatingCapsule::setShown(bool shown) {
    if (shown_ == shown) return;
    shown_ = shown;
    if (fade_) fade_->stop();
    auto* fade = new QPropertyAnimation(effect_, "opacity", this);
    fade->setDuration(kFadeMilliseconds);
    fade->setStartValue(effect_->opacity());
    if (shown) {
        if (isHidden()) {
            effect_->setOpacity(0.0);
            fade->setStartValue(0.0);
            adjustSize();
            place();
            show();
            raise();
        }
        fade->setEndValue(1.0);
    } else {
        fade->setEndValue(0.0);
        connect(fade, &QPropertyAnimation::finished, this, alive_.guard([this] {
            // A show that came in meanwhile wins.
            if (!shown_) hide();
        }));
    }
    fade_ = fade;
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

void FloatingCapsule::applyColors() {
    const auto theme = render::EditorTheme::current();
    const QColor base = render::toQColor(theme.statusBarBackground);
    const QColor caret = render::toQColor(theme.caret);
    background_ = hovering_ ? blended(base, caret, kHoverBlend) : base;
    border_ = render::toQColor(theme.mutedText);
    border_.setAlphaF(0.35f);
    QPalette palette = button_->palette();
    palette.setColor(QPalette::ButtonText, caret);
    button_->setPalette(palette);
    button_->setStyleSheet(
        QStringLiteral("QPushButton { border: none; background: transparent; color: %1; }")
            .arg(caret.name(QColor::HexArgb)));
    update();
}

void FloatingCapsule::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    hovering_ = true;
    applyColors();
}

void FloatingCapsule::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    hovering_ = false;
    applyColors();
}

void FloatingCapsule::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF body = QRectF(rect()).adjusted(1.5, 1.0, -1.5, -3.0);
    const auto paint = [&] {
        // A soft shadow below the pill.
        for (int i = 3; i >= 1; --i) {
            QPainterPath shadow;
            shadow.addRoundedRect(body.translated(0, i), kCornerRadius, kCornerRadius);
            painter.fillPath(shadow, QColor(0, 0, 0, 20));
        }
        QPainterPath pill;
        pill.addRoundedRect(body, kCornerRadius, kCornerRadius);
        painter.fillPath(pill, background_);
        painter.setPen(QPen(border_, 1.0));
        painter.drawPath(pill);
    };
    // The raster engine hands an antialiased fill of more than about a
    // hundred spans (a few per row here) to its paint thread pool and waits
    // for it: painted in bands of a few device rows, each fill stays under
    // that and the pixels are the same. (A cached translucent image would
    // not be: blended over the pane at once, it rounds differently from the
    // fills one by one.)
    render::paintInBands(painter, rect(), kBandDeviceRows, 0, paint);
}

bool FloatingCapsule::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) place();
    return QWidget::eventFilter(watched, event);
}

QRect FloatingCapsule::homeGeometry() const {
    QWidget* host = parentWidget();
    const QSize size = sizeHint().expandedTo(QSize(0, kMinimumHeight));
    if (!host) return QRect(QPoint(0, 0), size);
    const int x = (host->width() - size.width()) / 2;
    const int y = edge_ == Edge::top ? kTopInset : host->height() - kBottomInset - size.height();
    return QRect(QPoint(std::max(0, x), std::max(0, y)), size);
}

void FloatingCapsule::setAvoidedRows(std::optional<std::pair<int, int>> rows) {
    if (rows == avoidedRows_) return;
    avoidedRows_ = rows;
    place();
}

void FloatingCapsule::place() {
    QRect box = homeGeometry();
    resize(box.size());
    if (avoidedRows_ && box.top() < avoidedRows_->second &&
        avoidedRows_->first < box.bottom() + 1) {
        if (edge_ == Edge::top) {
            box.moveTop(avoidedRows_->second + kAvoidedRowsGap);
        } else {
            box.moveBottom(avoidedRows_->first - kAvoidedRowsGap - 1);
        }
    }
    move(box.x(), std::max(0, box.y()));
}

}  // namespace tavrin::window
