#pragma once
// What an editor window asks of the application around it: opening files
// (a saved-as file, an export, a skipped tail range), comparing with the
// file on disk, find in open documents, word completion, the file pattern
// rules, the toolbar commands the window does not answer itself, and the
// print dialogs. The application passes its host to each window it makes;
// a window made without one (tests, benchmarks) gets a DefaultWindowHost.
// Main thread only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "document/LargeFileOpenMode.h"
#include "storage/DetectedEncoding.h"
#include "window/SessionWindowState.h"

class QPageLayout;
class QPrinter;
class QWidget;

namespace tavrin::tools::ui {
class CompletionTarget;
}
namespace tavrin::compare::ui {
class HostStatus;
}

namespace tavrin::window {

namespace fs = std::filesystem;

class EditorWindowController;
class PrintProgressPanel;

// What a file pattern rule says about a file (the settings' rule table).
struct ResolvedFileRule {
    std::optional<std::string> syntaxExtension;
    std::optional<bool> wordWrap;
    std::optional<int64_t> tabWidth;
};

class WindowHost {
public:
    virtual ~WindowHost() = default;

    // ---- Opening files ----
    // The window's document was saved as another file and now reads it
    // (the window stays as it is): the application files the window under
    // its new path and lists that file among the recent documents.
    virtual void documentSavedAs(EditorWindowController& window) = 0;
    // A file the window wrote from its document (an export, a streamed
    // result) opens under `title`, the way the source document opened.
    virtual void openExport(const fs::path& path, const std::string& title,
                            const document::LargeFileOpenMode& sourceMode) = 0;
    // The byte range a followed tail skipped opens as a slice of its file,
    // read in `encoding`.
    virtual void openSkippedRange(const fs::path& path, uint64_t start, uint64_t end,
                                  storage::DetectedEncoding encoding) = 0;

    // ---- Comparing, finding, completing ----
    // "Compare…" of the external-change prompt: the document against its
    // file on disk.
    virtual void compareWithDisk(EditorWindowController& window) = 0;
    // Find All in Open Docs of the advanced find panel.
    virtual void findInOpenDocuments(const std::string& query, bool caseSensitive, bool regex) = 0;
    // Complete Word in a pane.
    virtual void completeWord(std::shared_ptr<tools::ui::CompletionTarget> target) = 0;

    // ---- Settings and commands ----
    // The file pattern rule for a file about to show (none: no rule).
    virtual std::optional<ResolvedFileRule> fileRule(const fs::path& path) = 0;
    // A toolbar command the window does not answer itself, for `window`:
    // validated when `perform` is false, else performed. False: disabled.
    virtual bool toolbarCommand(EditorWindowController& window, const std::string& action,
                                bool perform) = 0;

    // ---- Printing ----
    // The print dialog: it may change the printer; `completion` gets
    // whether to print.
    virtual void presentPrintPanel(QWidget* window, QPrinter& printer, const std::string& text,
                                   std::function<void(bool accepted)> completion) = 0;
    // The progress panel of a print of more than one page; `cancel` stops
    // the job.
    virtual std::unique_ptr<PrintProgressPanel> presentPrintProgress(
        QWidget* window, const std::string& title, std::function<void()> cancel) = 0;
    // The page setup dialog, showing `layout`; `completion` gets the page
    // settings chosen, or nothing when it was cancelled.
    virtual void presentPageSetup(QWidget* window, const QPageLayout& layout,
                                  std::function<void(std::optional<QPageLayout>)> completion) = 0;
};

// A window on its own: the filing after a Save As, opening files, find in
// open documents, completion and the toolbar's application commands do
// nothing, no file rule applies,
// Compare… shows the compare window, and printing uses Qt's dialogs
// (window-modal on the window, application-modal without one) and the
// standard progress panel.
class DefaultWindowHost : public WindowHost {
public:
    void documentSavedAs(EditorWindowController& window) override;
    void openExport(const fs::path& path, const std::string& title,
                    const document::LargeFileOpenMode& sourceMode) override;
    void openSkippedRange(const fs::path& path, uint64_t start, uint64_t end,
                          storage::DetectedEncoding encoding) override;
    void compareWithDisk(EditorWindowController& window) override;
    void findInOpenDocuments(const std::string& query, bool caseSensitive, bool regex) override;
    void completeWord(std::shared_ptr<tools::ui::CompletionTarget> target) override;
    std::optional<ResolvedFileRule> fileRule(const fs::path& path) override;
    bool toolbarCommand(EditorWindowController& window, const std::string& action,
                        bool perform) override;
    void presentPrintPanel(QWidget* window, QPrinter& printer, const std::string& text,
                           std::function<void(bool accepted)> completion) override;
    std::unique_ptr<PrintProgressPanel> presentPrintProgress(QWidget* window,
                                                             const std::string& title,
                                                             std::function<void()> cancel) override;
    void presentPageSetup(QWidget* window, const QPageLayout& layout,
                          std::function<void(std::optional<QPageLayout>)> completion) override;
};

// A comparison's messages on the status bar of `window`, which owns the
// returned adapter (it writes to nothing once the status bar is gone).
compare::ui::HostStatus* statusBarCompareStatus(EditorWindowController& window);

}  // namespace tavrin::window
