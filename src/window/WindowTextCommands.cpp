/*
 * Connects the shared text commands to one editor window. Glue is the host the commands talk to:
 * it forwards messages, narrowing, scrolling, folds and jobs to the window's own parts and reads
 * the comment syntax, tab width and wrap column for them. WindowTextCommands::actions() builds
 * host, dialogs and commands on the first call and on each call points them at the active pane.
 * The registered handlers go through actions(), so registering alone builds nothing.
 */
#include "window/WindowTextCommands.h"

#include <algorithm>

#include <QMainWindow>
#include "editor/ui/EditorView.h"
#include "findui/FilterController.h"
#include "platform/UserDefaults.h"
#include "render/FoldSet.h"
#include "render/ui/TextPane.h"
#include "render/ui/ViewportRenderer.h"
#include "textcommands/ui/TextCommandActions.h"
#include "window/DocumentJobs.h"
#include "window/StatusBarView.h"
#include "window/WindowPane.h"

namespace tavrin::window {

// Holds references to the window's parts and owns the command object, which in turn is constructed
// with a reference to this host; the two therefore live and die together.
struct WindowTextCommands::Glue final : textcommands::ui::TextCommandHost {
    Glue(WindowText& text, WindowJobs& windowJobs, WindowLineFilter& filter, WindowFolds& folding)
        : windowText(text), windowJobs(windowJobs), filter(filter), folding(folding) {}

    void showMessage(const std::string& text, bool persistent, double seconds,
                     platform::MessageSeverity severity) override {
        if (auto* bar = windowText.statusBar())
            bar->showMessage(text, persistent, seconds, severity);
    }
    void clearMessage() override {
        if (auto* bar = windowText.statusBar()) bar->clearMessage();
    }
    // Narrowing is a projection of the window's filter controller (made
    // with the window, before any command runs).
    bool isNarrowed() const override { return filter.controller().isNarrowed; }
    void narrowToLines(int64_t first, int64_t last) override {
        filter.controller().showOnly({{first, last}}, true);
    }
    // The narrowed flag and the filter are separate state, and both have to be reset for the whole
    // document to show again.
    void widen() override {
        auto& controller = filter.controller();
        controller.isNarrowed = false;
        controller.clear();
    }
    void scrollRectToVisible(const editor::ViewRect& rect) override {
        auto* view = windowText.activeEditorView().editorView();
        render::TextPane* pane = view ? view->pane() : nullptr;
        if (!pane) return;
        // The least scroll that shows the rectangle (document coordinates)
        // in the text, right of the gutter that stays over it.
        const auto visible = pane->visibleDocRect();
        // The text rectangle starts right of the gutter, while the visible rectangle starts under
        // it; the difference between their left edges is the gutter's width.
        const auto text = view->visibleTextRect();
        double x = visible.x;
        double y = visible.y;
        // With 0 to 400 visible, a rectangle at 390 of height 20 ends at 410, so the origin moves
        // to 10 and its bottom edge just shows. One already in view changes nothing.
        if (rect.y < visible.y)
            y = rect.y;
        else if (rect.y + rect.height > visible.y + visible.height)
            y = rect.y + rect.height - visible.height;
        // The gutter's width is taken off so that the left edge lands beside the gutter, not
        // beneath it. With the view at 100 and the text at 140, a rectangle at 120 gives 80, and
        // the text then starts at 120.
        if (rect.x < text.x)
            x = rect.x - (text.x - visible.x);
        else if (rect.x + rect.width > visible.x + visible.width)
            x = rect.x + rect.width - visible.width;
        x = std::clamp(x, 0.0, static_cast<double>(pane->maximumOriginX()));
        y = std::clamp(y, 0.0, static_cast<double>(pane->maximumOriginY()));
        if (x != visible.x || y != visible.y)
            pane->setScrollOrigin(static_cast<int64_t>(x), static_cast<int64_t>(y));
    }
    // None means that there is nothing to comment with: no language, a log, or a language that
    // defines neither line prefixes nor a block pair.
    std::optional<textcommands::CommentSyntax> commentSyntax() const override {
        const auto& language = windowText.activeEditorView().renderer().syntaxLanguage();
        if (!language || language->isLog) return std::nullopt;
        textcommands::CommentSyntax syntax;
        syntax.linePrefixes = language->lineCommentPrefixes;
        if (language->blockComment)
            syntax.block = std::pair(language->blockComment->open, language->blockComment->close);
        if (syntax.linePrefixes.empty() && !syntax.block) return std::nullopt;
        return syntax;
    }
    int tabWidth() const override {
        return static_cast<int>(windowText.editorView().renderer().tabWidthColumns);
    }
    std::optional<int> wordWrapColumn() const override {
        // A missing value and one below 1 both mean that no column is set, so callers never
        // receive zero or a negative width.
        const auto column = platform::UserDefaults::standard().integerValue("TavrinWordWrapColumn");
        if (!column || *column < 1) return std::nullopt;
        return static_cast<int>(*column);
    }

    std::optional<storage::FoldRange> outermostFold(int64_t line) const override {
        const auto& folds = folding.folds();
        const auto index = folds.outermostFold(line);
        if (!index) return std::nullopt;
        return folds.folds()[*index];
    }
    std::vector<storage::FoldRange> foldsWithin(int64_t first, int64_t last) const override {
        std::vector<storage::FoldRange> within;
        for (const auto& fold : folding.folds().folds()) {
            if (fold.anchor > last) break;
            if (fold.anchor >= first && fold.end <= last) within.push_back(fold);
        }
        return within;
    }
    void addFolds(const std::vector<storage::FoldRange>& folds) override {
        bool added = false;
        // add() stands on the left of the || on purpose: the other way round, the first success
        // would short-circuit and the remaining folds would not be added.
        for (const auto& fold : folds) added = folding.folds().add(fold) || added;
        // The projection is applied once after the whole batch, and not at all when no fold was
        // new.
        if (added) folding.applyFoldProjection();
    }

    // The window's runner: its jobs show in the job strip and end when the
    // window closes.
    document::DocumentJobs* jobs() override { return &windowJobs.jobs(); }

    WindowText& windowText;
    WindowJobs& windowJobs;
    WindowLineFilter& filter;
    WindowFolds& folding;
    std::unique_ptr<textcommands::ui::TextCommandActions> actions;
};

WindowTextCommands::WindowTextCommands(WindowText& text, WindowJobs& jobs, WindowShell& shell,
                                       WindowViewModes& modes, WindowLineFilter& filter,
                                       WindowFolds& folding)
    : text_(text),
      windowJobs_(jobs),
      shell_(shell),
      modes_(modes),
      filter_(filter),
      folding_(folding) {}

// Defaulted here, where Glue is a complete type, because the unique_ptr to it cannot be destroyed
// from the header's forward declaration.
WindowTextCommands::~WindowTextCommands() = default;

textcommands::ui::TextCommandActions& WindowTextCommands::actions() {
    if (!glue_) {
        // The host comes first since the commands are constructed with a reference to it. Dialogs
        // set by the owner beforehand are kept; replacing them after this block has run does not
        // reach the commands already made.
        glue_ = std::make_unique<Glue>(text_, windowJobs_, filter_, folding_);
        if (!dialogs) dialogs = textcommands::ui::makeQtTextCommandDialogs(shell_.window());
        glue_->actions = std::make_unique<textcommands::ui::TextCommandActions>(text_.document(),
                                                                                *glue_, dialogs);
    }
    // Repeated on each call because the active pane may have changed since the last one. Without
    // an editor view the commands keep the interaction they had.
    if (auto* view = text_.activeEditorView().editorView())
        glue_->actions->setActiveInteraction(view->interaction().shared_from_this());
    return *glue_->actions;
}

platform::ActionSpecs WindowTextCommands::actionSpecs() {
    return textcommands::ui::TextCommandActions::actionSpecs();
}

void WindowTextCommands::registerActions(ActionRegistry& registry) {
    for (const std::string& action : textcommands::ui::TextCommandActions::actionNames()) {
        registry.add(
            action,
            [this, action](int tag) {
                // The grid is tested first, so asking for a command's state while it shows does
                // not build the commands.
                return ActionState{!modes_.csvModeActive() && actions().validate(action, tag)};
            },
            [this, action](int tag) { actions().perform(action, tag); });
    }
}

}  // namespace tavrin::window
