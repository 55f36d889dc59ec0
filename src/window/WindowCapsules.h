#pragma once
// The floating chunk capsules of a slice or tail window: pill-shaped
// buttons over the text pane ("Load previous 10.5 MB" near the top, "Load
// next 10.5 MB" near the bottom) that stay put while the text scrolls, fade
// in and out, and tint slightly toward the caret colour under the mouse.

#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/OwnerToken.h"

class QGraphicsOpacityEffect;
class QPropertyAnimation;

namespace tavrin::render {
class ThemeObserver;
}

namespace tavrin::window {

class FloatingCapsule final : public QWidget {
    Q_OBJECT
public:
    enum class Edge { top, bottom };
    static constexpr int kCornerRadius = 14;
    static constexpr int kMinimumHeight = 28;
    static constexpr int kVerticalPadding = 6;
    static constexpr int kHorizontalPadding = 16;
    static constexpr int kTopInset = 10;
    static constexpr int kBottomInset = 22;
    static constexpr int kFadeMilliseconds = 150;
    static constexpr double kHoverBlend = 0.08;

    // A hidden capsule (opacity 0) floating over `host` at `edge`, centred;
    // a click runs `action`.
    FloatingCapsule(const QString& title, Edge edge, std::function<void()> action, QWidget* host);
    ~FloatingCapsule() override;

    QPushButton* button() const { return button_; }
    bool hovering() const { return hovering_; }
    // What the last show or hide asked for.
    bool shown() const { return shown_; }
    // Fades in or out (nothing when already so); a fade-out hides the view
    // at its end unless a show came meanwhile.
    void setShown(bool shown);
    // Colours from the current theme (background, border, title).
    void applyColors();
    // Where the capsule sits at its edge of `host` (its own height).
    QRect homeGeometry() const;
    // Rows the capsule must not cover (the caret's, in the host's
    // coordinates; none: none). When its place at its edge would, it floats
    // just past them, away from its edge.
    void setAvoidedRows(std::optional<std::pair<int, int>> rows);
    QColor backgroundColor() const { return background_; }
    double opacity() const;

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void place();

    QPushButton* button_ = nullptr;
    Edge edge_;
    bool hovering_ = false;
    bool shown_ = false;
    std::optional<std::pair<int, int>> avoidedRows_;
    static constexpr int kAvoidedRowsGap = 4;
    QColor background_;
    QColor border_;
    QGraphicsOpacityEffect* effect_ = nullptr;
    QPointer<QPropertyAnimation> fade_;
    std::unique_ptr<render::ThemeObserver> themeObserver_;
    // Theme changes and the fade's end reach the capsule only while it
    // exists.
    platform::OwnerToken alive_;
};

}  // namespace tavrin::window
