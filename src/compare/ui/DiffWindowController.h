#pragma once
// The window of one comparison: a row of controls (previous and next
// difference, the counter, the two copy buttons, the two options, Save
// Report… and the notice line) over the two-pane content view. It owns what
// the user changes: the options, the current difference, the counter, the
// notices and the copy buttons; it recomputes when an option changes,
// re-checks the right file and both documents when the window is activated,
// copies a difference into an open document, writes the report, and removes
// the working copy of a transcoded right file when it closes. Every request
// opens a new window, kept by openControllers() until it closes. Main
// thread.

#include <QLabel>
#include <QMainWindow>
#include <QObject>
#include <QPointer>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compare/CompareComputation.h"
#include "compare/CompareDocument.h"
#include "compare/CompareInputs.h"
#include "compare/ui/CompareHost.h"
#include "compare/ui/DiffContentView.h"
#include "platform/OwnerToken.h"

class QAction;
class QCheckBox;
class QPushButton;

namespace tavrin::document {
class TavrinDocument;
}
namespace tavrin::platform {
class JobRunner;
}

namespace tavrin::compare::ui {

// A label that shows as much of its text as fits, cut with "…" at the end.
class ElidingLabel final : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
    void setFullText(const QString& text);
    const QString& fullText() const { return full_; }
    // The text's opacity over the palette's window text colour.
    double textAlpha = 1.0;
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString full_;
};

class DiffWindowController;

// The compare window: tells its controller when it is activated and when
// it closes.
class DiffWindow final : public QMainWindow {
    Q_OBJECT
public:
    explicit DiffWindow(DiffWindowController& controller);

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    QPointer<DiffWindowController> controller_;
};

class DiffWindowController final : public QObject {
    Q_OBJECT
public:
    static constexpr int kRowHeight = DiffContentView::kRowHeight;

    // Compares `document` (the left side) with the file at `rightURL`: the
    // right side is the document of an editor window showing that file when
    // there is one (other than the left document), else the file on disk.
    // Shows "Comparing with <name>…" in `hostStatus` until the inputs are
    // built, then opens a new compare window, or says "Couldn't compare".
    // Returns at once.
    static void present(const std::shared_ptr<document::TavrinDocument>& document,
                        const fs::path& rightURL, HostStatus* hostStatus = nullptr);

    // The open compare windows' controllers, in the order they opened.
    static const std::vector<DiffWindowController*>& openControllers();

    explicit DiffWindowController(Inputs inputs);
    ~DiffWindowController() override;

    DiffWindow* window() const { return window_; }
    DiffContentView* contentView() const { return contentView_; }
    const Inputs& inputs() const { return inputs_; }

    // The documents compared while they are open.
    void setDocuments(const std::shared_ptr<document::TavrinDocument>& left,
                      const std::shared_ptr<document::TavrinDocument>& right);
    std::shared_ptr<document::TavrinDocument> leftDocument() const;
    std::shared_ptr<document::TavrinDocument> rightDocument() const;

    // State read by tests and the report.
    int64_t currentBlock() const { return state_.currentBlock; }
    bool computeInFlight() const { return state_.inFlight(); }
    int64_t computeGeneration() const { return state_.generation(); }
    HashOptions options() const { return options_; }
    QString counterText() const;
    QString noticeText() const;
    QPushButton* copyLeftButton() const { return copyLeftButton_; }
    QPushButton* copyRightButton() const { return copyRightButton_; }
    QCheckBox* whitespaceCheck() const { return whitespaceCheck_; }
    QCheckBox* caseCheck() const { return caseCheck_; }
    // The window's action of a name: previousDifference, nextDifference,
    // copyChangeLeft, copyChangeRight, saveReport.
    QAction* action(const QString& name) const;

    // Starts a computation for the current inputs and options.
    void recompute();
    void wireSources();
    void updateButtons();
    void updateCounter();
    void selectBlock(int64_t index);
    void selectBlockContainingRow(int64_t row);

    // Actions.
    void nextDifference();
    void previousDifference();
    void optionToggled();
    void copyChangeLeft();
    void copyChangeRight();
    void saveReport();
    // The window was activated: the right file and the documents are
    // checked again.
    void windowBecameActive();
    // The window closes: the working copy goes, the controller with it.
    void windowWillClose();

    // The lines a run of rows holds on each side (the report and copies).
    BlockSpans lineRanges(RowRange rows) const;
    // The comparison as report text; none without a result or sources.
    std::optional<std::string> reportText() const;
    // New inputs from the live documents, then a computation.
    void refreshInputs();

private:
    void buildContent();
    void install(int64_t generation, ComputeResult computed);
    void copyChange(bool toLeft);
    static bool isOpen(const std::shared_ptr<document::TavrinDocument>& document);

    Inputs inputs_;
    ComputeState state_;
    HashOptions options_;
    std::weak_ptr<document::TavrinDocument> leftDocument_;
    std::weak_ptr<document::TavrinDocument> rightDocument_;
    ContentStamp leftVersion_;
    std::optional<ContentStamp> rightVersion_;

    DiffWindow* window_ = nullptr;
    DiffContentView* contentView_ = nullptr;
    ElidingLabel* counterLabel_ = nullptr;
    ElidingLabel* noticeLabel_ = nullptr;
    QCheckBox* whitespaceCheck_ = nullptr;
    QCheckBox* caseCheck_ = nullptr;
    QPushButton* copyLeftButton_ = nullptr;
    QPushButton* copyRightButton_ = nullptr;
    bool closed_ = false;
    // Clicks and answers that come after the controller has gone are dropped.
    platform::OwnerToken alive_;
    // The window's computations; closed with the window.
    std::unique_ptr<platform::JobRunner> jobs_;
};

}  // namespace tavrin::compare::ui
