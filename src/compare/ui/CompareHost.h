#pragma once
// What a compare window needs of the application around it, behind small
// interfaces so that the windows of the editor (and tests) can provide them:
// the open documents and their editors, the status line of the window that
// asked for a comparison, and the alerts, panels and beep. Main thread.

#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace tavrin::document {
class TavrinDocument;
}

namespace tavrin::compare::ui {

namespace fs = std::filesystem;

// The open documents of the editor windows.
class CompareHost {
public:
    virtual ~CompareHost() = default;
    // The document of the first editor window, in window-list order, that is
    // not closed and shows the file at `url` (paths compared in their
    // absolute, lexically normal form); none when no window shows it.
    virtual std::shared_ptr<document::TavrinDocument> openDocument(const fs::path& url) = 0;
    // A comparison edited `document` outside its editor: the editor showing
    // it refreshes what depends on the text.
    virtual void documentEdited(document::TavrinDocument& document) = 0;
};

// The message line of the window that asked for a comparison. When the
// object implementing it is also a QObject, a comparison notices its
// destruction and stops writing to it.
class HostStatus {
public:
    virtual ~HostStatus() = default;
    virtual void showMessage(const QString& text, bool persistent, double durationSeconds) = 0;
    virtual void clearMessage() = 0;
};

// Alerts, panels and the beep.
class ComparePresenter {
public:
    virtual ~ComparePresenter() = default;
    // An application-modal warning with one "OK" button.
    virtual void warn(QWidget* parent, const QString& message, const QString& informative) = 0;
    // A save panel as a window-modal dialog on `window`, proposing `name`;
    // `done` gets the chosen file, or none when the panel was cancelled.
    virtual void chooseSaveFile(QWidget* window, const QString& name,
                                std::function<void(std::optional<fs::path>)> done) = 0;
    virtual void beep() = 0;
};

// The host and presenter every compare window uses. Without a host set, no
// document counts as open (a right file is always read from disk). Without
// a presenter set, Qt's dialogs are used.
void setCompareHost(std::shared_ptr<CompareHost> host);
CompareHost* compareHost();
void setComparePresenter(std::shared_ptr<ComparePresenter> presenter);
ComparePresenter& comparePresenter();

// The presenter on Qt's dialogs: QMessageBox, a window-modal QFileDialog and
// QApplication::beep.
class QtComparePresenter final : public ComparePresenter {
public:
    void warn(QWidget* parent, const QString& message, const QString& informative) override;
    void chooseSaveFile(QWidget* window, const QString& name,
                        std::function<void(std::optional<fs::path>)> done) override;
    void beep() override;
};

}  // namespace tavrin::compare::ui
