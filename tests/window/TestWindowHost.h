/*
 * Lets a test replace single window requests with lambdas while the rest keep their normal
 * behaviour. Each override looks at its own std::function member at the moment of the call: an
 * empty one forwards the arguments to DefaultWindowHost, a set one takes the request over and the
 * default does not run. The members start empty and are read anew on each request, so a test can
 * set or clear one between two steps. WindowTest hands one instance to the windows it opens, so a
 * hook answers for them all.
 */
#pragma once
// A window host whose answers a test sets: each request with an answer set
// goes to it, the others do what a window on its own does.

#include <QPageLayout>
#include <QPrinter>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "window/PrintJob.h"
#include "window/WindowHost.h"

namespace tavrin::test {

namespace fs = std::filesystem;

struct TestWindowHost final : window::DefaultWindowHost {
    using Window = window::EditorWindowController;

    void documentSavedAs(Window& window) override {
        if (onDocumentSavedAs) return onDocumentSavedAs(window);
        DefaultWindowHost::documentSavedAs(window);
    }
    void openExport(const fs::path& path, const std::string& title,
                    const document::LargeFileOpenMode& sourceMode) override {
        if (onOpenExport) return onOpenExport(path, title, sourceMode);
        DefaultWindowHost::openExport(path, title, sourceMode);
    }
    void openSkippedRange(const fs::path& path, uint64_t start, uint64_t end,
                          storage::DetectedEncoding encoding) override {
        if (onOpenSkippedRange) return onOpenSkippedRange(path, start, end, encoding);
        DefaultWindowHost::openSkippedRange(path, start, end, encoding);
    }
    void compareWithDisk(Window& window) override {
        if (onCompareWithDisk) return onCompareWithDisk(window);
        DefaultWindowHost::compareWithDisk(window);
    }
    void findInOpenDocuments(const std::string& query, bool caseSensitive, bool regex) override {
        if (onFindInOpenDocuments) return onFindInOpenDocuments(query, caseSensitive, regex);
        DefaultWindowHost::findInOpenDocuments(query, caseSensitive, regex);
    }
    void completeWord(std::shared_ptr<tools::ui::CompletionTarget> target) override {
        // Only one of the two moves can run, because this branch returns; without the return the
        // default would be handed an emptied pointer.
        if (onCompleteWord) return onCompleteWord(std::move(target));
        DefaultWindowHost::completeWord(std::move(target));
    }
    std::optional<window::ResolvedFileRule> fileRule(const fs::path& path) override {
        // A set hook's answer is final even when it is nullopt: the default rule is then not
        // looked up.
        if (onFileRule) return onFileRule(path);
        return DefaultWindowHost::fileRule(path);
    }
    bool toolbarCommand(Window& window, const std::string& action, bool perform) override {
        // The hook's false is returned as it is, not taken as a request to try the default.
        if (onToolbarCommand) return onToolbarCommand(window, action, perform);
        return DefaultWindowHost::toolbarCommand(window, action, perform);
    }
    void presentPrintPanel(QWidget* window, QPrinter& printer, const std::string& text,
                           std::function<void(bool)> completion) override {
        // The completion is handed over by value, so a hook may call it at once or store it and
        // answer later in the test.
        if (onPrintPanel) return onPrintPanel(window, printer, text, std::move(completion));
        DefaultWindowHost::presentPrintPanel(window, printer, text, std::move(completion));
    }
    std::unique_ptr<window::PrintProgressPanel> presentPrintProgress(
        QWidget* window, const std::string& title, std::function<void()> cancel) override {
        // The panel the hook makes passes to the caller, which then owns it; a test that wants to
        // watch it needs state that outlives the panel.
        if (onPrintProgress) return onPrintProgress(window, title, std::move(cancel));
        return DefaultWindowHost::presentPrintProgress(window, title, std::move(cancel));
    }
    void presentPageSetup(QWidget* window, const QPageLayout& layout,
                          std::function<void(std::optional<QPageLayout>)> completion) override {
        if (onPageSetup) return onPageSetup(window, layout, std::move(completion));
        DefaultWindowHost::presentPageSetup(window, layout, std::move(completion));
    }

    // A hook must not reassign its own member while it runs, as that destroys the lambda and its
    // captures in mid-call.
    std::function<void(Window&)> onDocumentSavedAs;
    std::function<void(const fs::path&, const std::string&, const document::LargeFileOpenMode&)>
        onOpenExport;
    std::function<void(const fs::path&, uint64_t, uint64_t, storage::DetectedEncoding)>
        onOpenSkippedRange;
    std::function<void(Window&)> onCompareWithDisk;
    // No window is passed here, so with several windows open a hook can't tell from its arguments
    // which one asked.
    std::function<void(const std::string&, bool, bool)> onFindInOpenDocuments;
    std::function<void(std::shared_ptr<tools::ui::CompletionTarget>)> onCompleteWord;
    std::function<std::optional<window::ResolvedFileRule>(const fs::path&)> onFileRule;
    std::function<bool(Window&, const std::string&, bool)> onToolbarCommand;
    std::function<void(QWidget*, QPrinter&, const std::string&, std::function<void(bool)>)>
        onPrintPanel;
    std::function<std::unique_ptr<window::PrintProgressPanel>(QWidget*, const std::string&,
                                                              std::function<void()>)>
        onPrintProgress;
    std::function<void(QWidget*, const QPageLayout&,
                       std::function<void(std::optional<QPageLayout>)>)>
        onPageSetup;
};

}  // namespace tavrin::test
