/*
 * Passes each request of an editor window on to the part of the application that handles it,
 * holding no state but parts_. Every request checks for the main thread, then for parts_, which
 * detach() empties. Parts holds plain references that keep nothing alive, so detach() must run
 * before their targets are destroyed. A later request that has a result returns false or an empty
 * optional.
 */
#include "app/AppWindowHost.h"

#include "app/AppWindows.h"
#include "app/CommandRouter.h"
#include "app/OpenPipeline.h"
#include "app/ToolWindows.h"
#include "platform/ThreadChecks.h"
#include "tools/FilePatternRule.h"
#include "tools/ui/CompletionPopup.h"
#include "tools/ui/FindInFilesWindow.h"

namespace tavrin::app {

void AppWindowHost::documentSavedAs(window::EditorWindowController& window) {
    TAVRIN_ASSERT_MAIN_THREAD();
    // The inner call runs first: it files the window under its new path and returns the canonical
    // path, which is what gets noted.
    if (!parts_) return;
    // The file joins the recent documents.
    parts_->opening.noteRecent(parts_->windows.documentSavedAs(window));
}

void AppWindowHost::openExport(const fs::path& path, const std::string& title,
                               const document::LargeFileOpenMode& sourceMode) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (parts_) {
        parts_->opening.openDocument(path, std::nullopt, false, title, std::nullopt,
                                     document::LargeFileOpenMode::forDerivedDocument(sourceMode));
    }
}

void AppWindowHost::openSkippedRange(const fs::path& path, uint64_t start, uint64_t end,
                                     storage::DetectedEncoding encoding) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (parts_) {
        // The range becomes part of the open mode, and AppWindows::existingController can tell
        // slices of one file apart by it: bytes 100 to 200 give a key ending in "#slice-100-200".
        parts_->opening.openSkippedTailRangeAsSlice(
            path, document::LargeFileOpenMode::windowedSlice(start, end), encoding);
    }
}

void AppWindowHost::findInOpenDocuments(const std::string& query, bool caseSensitive, bool regex) {
    TAVRIN_ASSERT_MAIN_THREAD();
    // Calling an empty std::function throws, so it is tested as well as parts_.
    if (!parts_ || !parts_->showFindInFiles) return;
    if (auto* findInFiles = parts_->showFindInFiles())
        findInFiles->present(QString::fromStdString(query), caseSensitive, regex);
}

void AppWindowHost::completeWord(std::shared_ptr<tools::ui::CompletionTarget> target) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (parts_) parts_->toolWindows.completionPopup().show(std::move(target));
}

std::optional<window::ResolvedFileRule> AppWindowHost::fileRule(const fs::path& path) {
    TAVRIN_ASSERT_MAIN_THREAD();
    // Only here is the result empty; past this point a rule is returned whatever the path.
    if (!parts_ || !parts_->opening.filePatternRules) return std::nullopt;
    const auto resolved =
        tools::FilePatternRule::resolve(path.string(), parts_->opening.filePatternRules());
    return window::ResolvedFileRule{resolved.syntaxExtension, resolved.wrap, resolved.tabWidth};
}

bool AppWindowHost::toolbarCommand(window::EditorWindowController& window,
                                   const std::string& action, bool perform) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!parts_) return false;
    // With perform false the command is only validated, so the result answers a different question
    // in each case.
    return perform ? parts_->router.performFor(&window, action)
                   : parts_->router.validateFor(&window, action);
}

}  // namespace tavrin::app
