#pragma once
// Paints the hidden tabs of the key window's group into their own backing
// stores while the application is idle.
//
// A tab opened behind the others has a backing store without an image. The
// first time it comes forward its frame allocates a window-sized image (and
// faults in every page of it on the first fill), polishes and lays out its
// widgets, and lays out and shapes every visible line from cold: several
// times the cost of showing a tab again. Here that work is done ahead, one
// tab per idle moment after the key window's frame, nearest tab first; the
// frame that shows the tab still repaints all of it (Qt repaints a window
// that is shown), now into an image that is ready.
//
// Bounded: only tabs of the key window's size, and only while the images of
// the group's hidden tabs that already have one, with the next, stay within
// a budget of bytes.

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <vector>

namespace tavrin::app {

class HiddenTabWarmUp final : public QObject {
public:
    // The other tabs of the key window's group, nearest first (those Show
    // Next Tab and Show Previous Tab bring forward first).
    using Tabs = std::function<std::vector<QWidget*>(QWidget* keyWindow)>;

    static constexpr int64_t kDefaultBudgetBytes = int64_t{256} << 20;

    explicit HiddenTabWarmUp(Tabs tabs, QObject* parent = nullptr);

    // The window that came forward. After its next frame, each idle moment
    // of the event loop warms one of its hidden tabs until none is left.
    void keyWindowChanged(QWidget* window);

    void setBudgetBytes(int64_t bytes) { budgetBytes_ = bytes; }

    // Whether the window's backing store holds an image of its size (it was
    // painted, shown or warmed, at that size).
    static bool hasImage(const QWidget* window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void waitForIdle();
    void idle();
    // Warms the next tab that needs it; false when none is left.
    bool warmNext();

    Tabs tabs_;
    int64_t budgetBytes_ = kDefaultBudgetBytes;
    QPointer<QWidget> key_;
    uint64_t generation_ = 0;  // counts key window changes
};

}  // namespace tavrin::app
