#pragma once
// The bar along the bottom of an editor window and the window's one channel
// for reporting outcomes: the caret position, the mode badges, the folder of
// the file and, right-aligned, either the current message or the document's
// diagnostics line. Messages run on the main loop's clock. Main thread only.

#include <QColor>
#include <QLabel>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "document/DocumentDiagnostics.h"
#include "platform/MainLoop.h"
#include "platform/MessageSeverity.h"
#include "platform/OwnerToken.h"

class QHBoxLayout;

namespace tavrin::window {

using document::DocumentDiagnostics;
using platform::MessageSeverity;

// The diagnostics line in its three styles: plain, emphasised, plain.
struct DiagnosticsLine {
    std::string head;        // encoding · line ending
    std::string emphasised;  // lines · size, or the CSV metrics
    std::string tail;        // indexing, CSV status, jobs
    std::string text() const { return head + emphasised + tail; }
};
DiagnosticsLine composeDiagnosticsLine(const DocumentDiagnostics& diagnostics,
                                       const std::optional<std::string>& csvMetricsOverride,
                                       const std::optional<std::string>& csvStatusText,
                                       int jobsCount);

// Byte counts of the status bar and the overlay: bytes below 1 KB, then KB to
// TB.
std::string formatStatusBytes(uint64_t bytes);

// Gives `widget` a fixed width that holds `needed` pixels, in steps of
// `step`: it grows at once when more is needed and shrinks only when two
// steps less are, so that it stays put while digits of its text come and
// go. A widget whose size is fixed (its height too) asks for no new layout
// of the widgets around it when its text changes.
void fitWidthInSteps(QWidget& widget, int needed, int step);

struct Badge {
    std::string text;
    std::optional<QColor> tint;
    std::optional<std::string> tooltip;
};

class StatusBarView final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 34;
    static constexpr double kMessageSeconds = 4.0;

    explicit StatusBarView(QWidget* parent = nullptr);
    ~StatusBarView() override;

    // Shows `text` at once in the colour of its severity: neutral news in
    // the bar's text colour, warnings orange, errors red. A persistent
    // message stays until the next one or clearMessage(); any other goes
    // after `duration` seconds.
    void showMessage(const std::string& text, bool persistent, double duration = kMessageSeconds,
                     MessageSeverity severity = MessageSeverity::neutral);
    void clearMessage();
    void refreshLabel();
    void setPosition(std::optional<int64_t> line, std::optional<int64_t> column);
    // Any text in the position label (a table's cell, its selection's
    // statistics), the label widened to hold it.
    void setPositionText(const QString& text);
    void setContextBadges(const std::vector<std::string>& badges);
    void rebuildBadges(const DocumentDiagnostics& diagnostics);
    // Re-applies the background after a theme change.
    void applyColors();

    // A part of the right-hand label's text in a colour of its own (and
    // the medium weight when emphasised).
    struct MessageRun {
        QString text;
        QColor color;
        bool emphasised = false;
        bool operator==(const MessageRun&) const = default;
    };

    // What the right-hand label shows now, as plain text.
    std::string labelText() const { return labelText_; }
    // Whether a message (rather than the diagnostics line) is shown.
    bool isShowingMessage() const { return banner.has_value(); }
    QColor labelColor() const { return labelColor_; }
    // The badge widgets in order.
    std::vector<QLabel*> badgeViews() const;

    QLabel* label = nullptr;
    std::optional<std::string> banner;
    bool bannerIsPersistent = false;
    MessageSeverity bannerSeverity = MessageSeverity::neutral;
    platform::Timer bannerTimer;
    std::optional<DocumentDiagnostics> lastDiagnostics;
    std::optional<QColor> chromeBackgroundOverride;
    QLabel* positionLabel = nullptr;
    QWidget* badgesStack = nullptr;
    QLabel* pathLabel = nullptr;
    std::vector<std::string> currentBadges;
    std::vector<std::string> contextBadges;
    std::optional<std::string> csvMetricsOverride;
    std::optional<std::string> csvStatusText;
    std::function<void(const std::string&)> onBadgeClick;
    int jobsCount = 0;

    // Called by a badge view when it is clicked.
    void badgeClicked(QObject* badge);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Between the position, the badges, the folder and the message.
    static constexpr int kGap = 12;

    QLabel* makeBadgeView(const Badge& badge);
    // Shows the runs in the right-hand label, widened to hold them.
    void setMessageRuns(std::vector<MessageRun> runs);
    // Gives the position and the message the widths their texts need, or
    // what the bar's width leaves them.
    void applyLabelWidths();

    QHBoxLayout* badgesLayout_ = nullptr;
    std::string labelText_;
    QColor labelColor_;
    // The next rebuild makes new badge views (the colours changed).
    bool newBadgeViews_ = false;
    // The widths the position's and the message's texts need (in steps),
    // and the message in full.
    int positionNeeded_ = 0;
    int messageNeeded_ = 0;
    std::vector<MessageRun> messageRuns_;
    // A message's timer reaches the bar only while it exists.
    platform::OwnerToken alive_;
};

}  // namespace tavrin::window
