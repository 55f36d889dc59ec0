/*
 * Runs a list of replace pairs over one document or every open window's document and reports the
 * combined result. Opening the command shows the window's panel, whose run hook collects the
 * targets, registers a cancellable job and posts a BatchRun to the main loop. The run handles one
 * target at a time: the engine's completion callback adds the result to the tally, advances the
 * index and posts the next step. At the end the tally becomes one summary text for the job, the
 * panel and the status bar. The window may close midway, so it is checked before each use.
 */
#include "app/AppBatchReplace.h"

#include <QLabel>
#include <QPointer>

#include <algorithm>

#include "app/AppWindows.h"
#include "app/JobRegistry.h"
#include "document/TavrinDocument.h"
#include "editor/ui/EditorView.h"
#include "platform/ByteCountFormatter.h"
#include "platform/MainLoop.h"
#include "platform/Paths.h"
#include "window/EditorWindowController.h"
#include "window/StatusBarView.h"
#include "window/WindowPane.h"

namespace tavrin::app {

namespace {

using search::BatchReplaceEngine::Mode;
using search::BatchReplaceEngine::ReplacePairOutcome;
using search::BatchReplaceEngine::RunResult;
using C = window::EditorWindowController;

constexpr const char* kPanelHolderName = "tavrinBatchReplacePanel";
constexpr double kStatusSeconds = 4.0;

// Keeps a window's panel for as long as the window controller lives.
class PanelHolder final : public QObject {
public:
    // The controller becomes the QObject parent and deletes the holder with itself. The object
    // name is how holderOf finds it again.
    explicit PanelHolder(QObject* owner) : QObject(owner) { setObjectName(kPanelHolderName); }
    std::shared_ptr<findui::BatchReplacePanel> panel =
        std::make_shared<findui::BatchReplacePanel>();
};

// Gives null when the controller has no such child yet. The class declares no Q_OBJECT, so the
// cast is dynamic_cast and not qobject_cast.
PanelHolder* holderOf(const C& controller) {
    return dynamic_cast<PanelHolder*>(
        controller.findChild<QObject*>(kPanelHolderName, Qt::FindDirectChildrenOnly));
}

// Reads the selection now, when the run is requested, not when its turn comes. Without an editor
// view the selection stays default-constructed, and a document whose URL has no file name goes by
// its display name.
BatchReplaceTarget targetOf(C& controller) {
    const auto& document = controller.tavrinDocument();
    std::string name = platform::displayPath(document->url().filename());
    if (name.empty()) name = document->displayName();
    storage::Selection selection;
    if (auto* view = controller.activeEditorView().editorView())
        selection = view->interaction().selection;
    return {std::move(name), document, selection};
}

std::string documentSuffix(size_t targetCount, const std::string& name) {
    return targetCount >= 2 ? " in " + name : std::string();
}

// One run over its targets, one document after another; each engine run
// continues it from the main loop.
class BatchRun : public std::enable_shared_from_this<BatchRun> {
public:
    BatchRun(QPointer<C> window, std::vector<BatchReplaceTarget> targets,
             std::shared_ptr<platform::CancellationToken> token,
             std::vector<search::ReplacePair> pairs, Mode mode, std::shared_ptr<JobToken> job)
        : window_(std::move(window)),
          targets_(std::move(targets)),
          token_(std::move(token)),
          pairs_(std::move(pairs)),
          mode_(mode),
          job_(std::move(job)) {}

    void start() {
        if (!window_) {
            // Nothing is touched; the job still leaves the list.
            finishJob(std::nullopt);
            return;
        }
        next();
    }

private:
    // Targets that cannot run are noted and passed over inside the loop. The first that can run is
    // handed to the engine and the loop returns; done calls back here later. After a cancel, every
    // remaining target gets its own "cancelled" note.
    void next() {
        const size_t count = targets_.size();
        while (index_ < count) {
            const BatchReplaceTarget& target = targets_[index_];
            if (token_->isCancelled()) {
                tally_.notes.push_back(target.name + ": cancelled");
            } else if (target.document->isReadOnly()) {
                tally_.notes.push_back(target.name + ": Read-Only — cannot replace");
            } else {
                runTarget(target);
                return;
            }
            ++index_;
        }
        finish();
    }

    void runTarget(const BatchReplaceTarget& target) {
        auto self = shared_from_this();
        // Holding self keeps the run alive while the engine works. The name is read before the
        // index moves on, and next() is posted so that this callback returns to the engine before
        // another document starts.
        const auto done = [self](RunResult result) {
            self->tally_.add(self->targets_[self->index_].name, result);
            ++self->index_;
            platform::mainLoop().post([self] { self->next(); });
        };
        const double d = static_cast<double>(index_);
        const double documents = static_cast<double>(targets_.size());
        const std::string suffix = documentSuffix(targets_.size(), target.name);
        // Only the in-order run receives the token and a progress callback. The simultaneous run
        // gets neither, so a cancel during it is seen by next() before the following document.
        if (mode_ == Mode::sequential) {
            QPointer<C> window = window_;
            std::weak_ptr<JobToken> job = job_;
            const auto progress = [window, job, suffix, d, documents](int64_t i, int64_t n) {
                showProgress(window, "Running pair " + std::to_string(i + 1) + " of " +
                                         std::to_string(n) + suffix + "…");
                // Each document owns an equal share of the bar. In the second of four documents (d
                // = 1), with i = 1 of n = 5 pairs, this reports 1/4 + (1/5)/4 = 0.3. The max keeps
                // a run of zero pairs from dividing by zero.
                if (auto token = job.lock())
                    token->report(std::min(
                        1.0, d / documents + (static_cast<double>(i) /
                                              static_cast<double>(std::max<int64_t>(n, 1))) /
                                                 documents));
            };
            search::BatchReplaceEngine::runSequential(pairs_, target.document, target.selection,
                                                      token_, progress, done);
        } else {
            showProgress(window_,
                         "Running pair 1 of " + std::to_string(pairs_.size()) + suffix + "…");
            if (!job_->isFinished()) job_->report(std::min(1.0, d / documents));
            search::BatchReplaceEngine::runSimultaneous(pairs_, target.document, target.selection,
                                                        done);
        }
    }

    // Static, so the progress callback needs only the guarded window pointer and not the run
    // itself.
    static void showProgress(const QPointer<C>& window, const std::string& text) {
        if (!window) return;
        if (auto panel = BatchReplaceCommand::panelOf(*window)) panel->setSummary(text);
    }

    void finish() {
        const std::string summary = tally_.summary(targets_.size(), mode_);
        // Comes before the window check, so the job ends with its summary even if the window has
        // closed.
        finishJob(summary);
        if (!window_) return;
        if (auto panel = BatchReplaceCommand::panelOf(*window_))
            panel->showResults(tally_.outcomes(pairs_.size()), summary);
        // A document or a pair skipped, cancelled or stopped on the way is
        // a warning.
        const auto severity = tally_.notes.empty() && !tally_.skippedPairs()
                                  ? platform::MessageSeverity::neutral
                                  : platform::MessageSeverity::warning;
        if (auto* bar = window_->statusBar())
            bar->showMessage(summary, false, kStatusSeconds, severity);
    }

    // The job may already be finished by the time the run ends; it is not finished twice.
    void finishJob(const std::optional<std::string>& summary) {
        if (!job_->isFinished()) job_->finish(summary);
    }

    QPointer<C> window_;
    const std::vector<BatchReplaceTarget> targets_;
    const std::shared_ptr<platform::CancellationToken> token_;
    const std::vector<search::ReplacePair> pairs_;
    const Mode mode_;
    const std::shared_ptr<JobToken> job_;
    // Index of the target running or next to be looked at. It advances in next() for a skipped
    // target and in done for one that ran.
    size_t index_ = 0;
    BatchReplaceTally tally_;
};

}  // namespace

// ---- Tally

void BatchReplaceTally::add(const std::string& name, const RunResult& result) {
    // A message with nothing applied leaves only a note. If a run stops after 3 replacements, the
    // 3 join the total and its outcomes are merged, but the document does not count as completed.
    if (result.message) {
        std::string note = name + ": " + *result.message;
        // An in-order run that stopped keeps the edits of its earlier pairs:
        // they are counted, and the note says the document changed.
        if (result.totalApplied > 0) note += " (partly applied)";
        notes.push_back(std::move(note));
        if (result.totalApplied == 0) return;
    } else {
        ++completed;
    }
    total += result.totalApplied;
    if (!result.undoable) tooLargeToUndo = true;
    ++(result.oneUndoStep ? oneStepRuns : pairwiseRuns);
    for (const ReplacePairOutcome& outcome : result.outcomes) {
        // The first document to report a pair stores its outcome whole; later ones add their
        // counts. The earliest error is kept, and the pair stays skipped only if every merged
        // document skipped it.
        auto [it, inserted] = perPair.try_emplace(outcome.pairIndex, outcome);
        if (inserted) continue;
        ReplacePairOutcome& merged = it->second;
        merged.matches += outcome.matches;
        merged.applied += outcome.applied;
        merged.dropped += outcome.dropped;
        if (!merged.error) merged.error = outcome.error;
        merged.skipped = merged.skipped && outcome.skipped;
    }
}

// Returns exactly one outcome per pair, in order. A pair that no merged run reported appears with
// zero counts and marked as skipped.
std::vector<ReplacePairOutcome> BatchReplaceTally::outcomes(size_t pairCount) const {
    std::vector<ReplacePairOutcome> out;
    out.reserve(pairCount);
    for (size_t i = 0; i < pairCount; ++i) {
        const auto index = static_cast<int64_t>(i);
        auto it = perPair.find(index);
        out.push_back(it != perPair.end() ? it->second
                                          : ReplacePairOutcome{index, 0, 0, 0, std::nullopt, true});
    }
    return out;
}

// Looks only at pairs some run reported; the placeholders that outcomes() fills in do not count
// here.
bool BatchReplaceTally::skippedPairs() const {
    return std::ranges::any_of(perPair, [](const auto& entry) {
        return search::BatchReplaceEngine::skipReason(entry.second).has_value();
    });
}

// For one document with 3 replacements made in order, the text starts "3 replacements — Ctrl+Z
// undoes one pair at a time".
std::string BatchReplaceTally::summary(size_t targetCount, Mode mode) const {
    std::string text = platform::formatGroupedInteger(total) + " replacement";
    if (total != 1) text += "s";
    // An in-order run is undone pair by pair unless every document took it
    // as one step (the streamed pass of a large document).
    const bool inOrder = mode == Mode::sequential && !(oneStepRuns > 0 && pairwiseRuns == 0);
    if (targetCount < 2) {
        text += inOrder ? " — Ctrl+Z undoes one pair at a time" : " — Ctrl+Z undoes the whole pass";
    } else {
        // The second number includes targets that were read-only or cancelled, so two clean runs
        // and one read-only document give "2 of 3".
        text += " across " + std::to_string(completed) + " of " + std::to_string(targetCount) +
                " documents";
        text += inOrder ? " — in each window, Ctrl+Z undoes that document's pairs one at a time"
                        : " — in each window, Ctrl+Z undoes that document's pass";
    }
    if (tooLargeToUndo) text += " (too large to undo on this computer)";
    // Pairs that ran but were skipped, one part per reason in pair order:
    // "1 pair skipped: over the match cap".
    std::vector<std::pair<std::string_view, int64_t>> skipped;
    for (const auto& [index, outcome] : perPair) {
        const auto reason = search::BatchReplaceEngine::skipReason(outcome);
        if (!reason) continue;
        // Groups by reason text, in the order first met. If pairs 0 and 2 share a reason and pair
        // 1 has another, the first part counts 2 pairs and the second 1.
        auto it = std::ranges::find(skipped, *reason, &std::pair<std::string_view, int64_t>::first);
        if (it == skipped.end())
            skipped.emplace_back(*reason, 1);
        else
            ++it->second;
    }
    for (const auto& [reason, count] : skipped)
        text += " · " + std::to_string(count) + (count == 1 ? " pair" : " pairs") +
                " skipped: " + std::string(reason);
    for (const std::string& note : notes) text += " · " + note;
    return text;
}

// ---- Command

std::shared_ptr<JobRegistry>& BatchReplaceCommand::registry() {
    static std::shared_ptr<JobRegistry> shared = JobRegistry::shared();
    return shared;
}

// Null until open() has been called for this controller.
std::shared_ptr<findui::BatchReplacePanel> BatchReplaceCommand::panelOf(const C& controller) {
    PanelHolder* holder = holderOf(controller);
    return holder ? holder->panel : nullptr;
}

void BatchReplaceCommand::open(C& controller, const AppWindows& windows) {
    PanelHolder* holder = holderOf(controller);
    // Created once per controller, so opening the command again shows the same panel.
    if (!holder) holder = new PanelHolder(&controller);
    QPointer<C> window = &controller;
    // Set again at each open. The controller is held through a QPointer and checked, but windows
    // is captured by reference and must outlive every use of the hook.
    holder->panel->hooks.run = [window, &windows](std::vector<search::ReplacePair> pairs, Mode mode,
                                                  bool allDocuments) {
        if (window) run(*window, windows, std::move(pairs), mode, allDocuments);
    };
    holder->panel->show(controller.window());
}

void BatchReplaceCommand::run(C& controller, const AppWindows& windows,
                              std::vector<search::ReplacePair> pairs, Mode mode,
                              bool allDocuments) {
    std::vector<BatchReplaceTarget> targets;
    if (allDocuments) {
        for (C* window : windows.windows()) targets.push_back(targetOf(*window));
    } else {
        targets.push_back(targetOf(controller));
    }
    // Shared by the job's cancel action and the run, so cancelling from the job list is what
    // next() and the in-order engine see.
    auto token = std::make_shared<platform::CancellationToken>();
    // Must be built before targets is moved into the run below.
    const std::string title =
        targets.size() == 1 ? "Batch Replace (" + targets.front().name + ")"
                            : "Batch Replace (" + std::to_string(targets.size()) + " documents)";
    std::shared_ptr<JobToken> job = registry()->begin(title, [token] { token->cancel(); });
    auto run = std::make_shared<BatchRun>(QPointer<C>(&controller), std::move(targets),
                                          std::move(token), std::move(pairs), mode, std::move(job));
    // The posted closure owns the run until start(); from then on the pending callbacks keep it
    // alive.
    platform::mainLoop().post([run] { run->start(); });
}

}  // namespace tavrin::app
