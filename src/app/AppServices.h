#pragma once
// What the application lends other windows: the open documents for Find in
// Files and comparisons, a job handle for long searches, and a status line
// adapter over an editor window's status bar.

#include <QObject>
#include <QPointer>

#include <memory>
#include <string>
#include <vector>

#include "compare/ui/CompareHost.h"
#include "tools/FindInFilesSession.h"
#include "tools/OpenDocumentsSearch.h"
#include "window/StatusBarView.h"

namespace tavrin::app {

class AppDelegate;

// The documents of the open editor windows, oldest window first.
class AppOpenDocuments final : public tools::OpenDocumentList, public compare::ui::CompareHost {
public:
    explicit AppOpenDocuments(AppDelegate& delegate) : delegate_(delegate) {}
    std::vector<std::shared_ptr<document::TavrinDocument>> openDocuments() const override;
    std::shared_ptr<document::TavrinDocument> openDocument(
        const std::filesystem::path& url) override;
    void documentEdited(document::TavrinDocument& document) override;

private:
    AppDelegate& delegate_;
};

// A running search until the application's job list exists: it only
// remembers that it finished.
class SimpleFindJob final : public tools::FindJob {
public:
    bool isFinished() const override { return finished_; }
    void finish(const std::string& summary) override {
        finished_ = true;
        summary_ = summary;
    }
    const std::string& summary() const { return summary_; }

private:
    bool finished_ = false;
    std::string summary_;
};

// A comparison's messages on the status bar of the window that asked.
class StatusBarHostStatus final : public QObject, public compare::ui::HostStatus {
    Q_OBJECT
public:
    explicit StatusBarHostStatus(window::StatusBarView* statusBar, QObject* parent = nullptr)
        : QObject(parent), statusBar_(statusBar) {}
    void showMessage(const QString& text, bool persistent, double durationSeconds) override {
        if (statusBar_) statusBar_->showMessage(text.toStdString(), persistent, durationSeconds);
    }
    void clearMessage() override {
        if (statusBar_) statusBar_->clearMessage();
    }

private:
    QPointer<window::StatusBarView> statusBar_;
};

}  // namespace tavrin::app
