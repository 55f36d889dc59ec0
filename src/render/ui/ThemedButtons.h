#pragma once
// Buttons that carry the editor theme into panels and the toolbar: the
// accent button (the primary action of a panel), the pill-shaped toolbar
// button and the group that joins pills into one segmented control. Each
// follows "tavrinEditorThemeChanged" and repaints at once.

#include <QPushButton>
#include <QWidget>

#include <functional>
#include <vector>

#include "render/EditorTheme.h"

namespace tavrin::render {

// Registers a callback for theme changes for as long as `owner` lives.
class ThemeObserver {
public:
    explicit ThemeObserver(std::function<void()> onChange);
    ~ThemeObserver();
    ThemeObserver(const ThemeObserver&) = delete;
    ThemeObserver& operator=(const ThemeObserver&) = delete;

private:
    uint64_t token_ = 0;
};

class AccentButton : public QPushButton {
    Q_OBJECT
public:
    static constexpr double kHeight = 30.0;
    static constexpr double kCornerRadius = 6.0;
    static constexpr double kExtraWidth = 32.0;
    static constexpr double kTitleSize = 13.0;

    // A button with a title and an action run on click (none for no action).
    static AccentButton* make(const QString& title, std::function<void()> action = {},
                              QWidget* parent = nullptr);
    explicit AccentButton(QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    // The fill now (accent, or darkened while pressed) and the title colour.
    QColor fillColor() const;
    QColor titleColor() const;
    static QColor titleColorFor(const Rgba& accent);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QFont titleFont() const;
    ThemeObserver observer_;
};

class ToolbarPillButton : public QPushButton {
    Q_OBJECT
public:
    static constexpr int kRestWidth = 40;
    static constexpr int kHeight = 28;
    static constexpr double kGroupedRadius = 7.0;
    static constexpr double kAloneRadius = 14.0;

    // An icon button (icon from the desktop's icon theme by name, none when
    // the theme lacks it); the title is its tooltip and, when titles are
    // shown, stands beside the icon.
    ToolbarPillButton(const QString& iconName, const QString& title, bool inGroup,
                      QWidget* parent = nullptr);

    bool inGroup() const { return inGroup_; }
    bool hovering() const { return hovering_; }
    const QString& labelText() const { return labelText_; }
    bool showsTitle() const { return showsTitle_; }
    void setShowsTitle(bool shows);
    // The background alpha now (rest, hover or press) and its base colour.
    double fillAlpha() const;
    QColor fillColor() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QFont titleFont() const;
    bool inGroup_ = false;
    bool hovering_ = false;
    QString labelText_;
    bool showsTitle_ = false;
    ThemeObserver observer_;
};

class ToolbarPillGroup : public QWidget {
    Q_OBJECT
public:
    static constexpr double kCornerRadius = 17.0;
    static constexpr int kInset = 3;
    static constexpr int kSpacing = 2;

    explicit ToolbarPillGroup(const std::vector<ToolbarPillButton*>& buttons,
                              QWidget* parent = nullptr);
    const std::vector<ToolbarPillButton*>& pillButtons() const { return pillButtons_; }
    QColor fillColor() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<ToolbarPillButton*> pillButtons_;
    ThemeObserver observer_;
};

}  // namespace tavrin::render
