/*
 * Gives the quit flow its view of the application: which windows hold unsaved edits, which
 * documents are still saving, the session to store, and the final call that ends the application.
 * Each dirty editor is wrapped in an adapter that tracks its controller weakly, so a review can
 * outlast the window it asks about. While saves run, one non-modal panel names them and offers to
 * cancel; its callback lives in the host and is dropped when the panel is hidden. The host's
 * methods assert the main thread.
 */
#include "app/AppQuitHost.h"

#include <QMessageBox>
#include <QPushButton>

#include <algorithm>

#include "app/AppPorts.h"
#include "app/AppWindows.h"
#include "app/SessionRestore.h"
#include "document/DocumentSaving.h"
#include "document/TavrinDocument.h"
#include "platform/ThreadChecks.h"
#include "window/EditorWindowController.h"
#include "window/WindowSaving.h"

namespace tavrin::app {

using Controller = window::EditorWindowController;

namespace {

// An editor window in the quit review.
class ControllerQuitWindow final : public QuitWindow {
public:
    ControllerQuitWindow(AppWindows& windows, window::EditorWindowController* controller)
        : windows_(windows), controller_(controller) {}
    bool isClosed() const override { return !controller_ || controller_->isWindowClosed; }
    bool isDirty() const override {
        return controller_ && controller_->tavrinDocument()->isDirty();
    }
    void bringToFront() override {
        if (controller_) windows_.showController(controller_.data());
    }
    // A controller that has gone has nothing left to ask about, so the answer is true at once;
    // without it the caller would wait for a completion that never comes.
    void reviewForQuit(std::function<void(bool)> completion) override {
        if (!controller_) {
            completion(true);
            return;
        }
        controller_->saving().reviewUnsavedChangesForQuit(std::move(completion));
    }
    void discardRecoveryJournal() override {
        if (controller_ && controller_->documentSaving())
            controller_->documentSaving()->discardRecoveryJournal();
    }

private:
    AppWindows& windows_;
    QPointer<window::EditorWindowController> controller_;
};

}  // namespace

// The panel has no parent to delete it, and its button's handler captures this host, so it must
// not outlive the host. If it was closed and deleted earlier, the pointer is null and the delete
// does nothing.
AppQuitHost::~AppQuitHost() {
    delete panel_.data();
}

std::vector<std::shared_ptr<QuitWindow>> AppQuitHost::dirtyWindows() {
    TAVRIN_ASSERT_MAIN_THREAD();
    std::vector<std::shared_ptr<QuitWindow>> list;
    for (auto* controller : dirtyEditorControllers()) {
        list.push_back(std::make_shared<ControllerQuitWindow>(windows_, controller));
    }
    return list;
}

void AppQuitHost::runQuitAlert(const AlertText& alert, std::function<void(int)> answer) {
    TAVRIN_ASSERT_MAIN_THREAD();
    alerts_.alert(alert, std::move(answer));
}

std::vector<std::string> AppQuitHost::documentsBeingSaved() {
    TAVRIN_ASSERT_MAIN_THREAD();
    std::vector<std::string> names;
    for (const auto& document : document::DocumentSaveState::documentsSaving()) {
        if (document) names.push_back(document->displayName());
    }
    return names;
}

std::vector<window::SessionWindowState> AppQuitHost::captureSessionForQuit() {
    TAVRIN_ASSERT_MAIN_THREAD();
    return session_.captureSessionSnapshot(true);
}

void AppQuitHost::terminateApplication() {
    TAVRIN_ASSERT_MAIN_THREAD();
    hideSavesInFlight();
    if (terminate_) terminate_();
}

void AppQuitHost::showSavesInFlight(const std::vector<std::string>& names,
                                    std::function<void()> cancelQuit) {
    TAVRIN_ASSERT_MAIN_THREAD();
    // Replaced on every call, even when the panel is already up: the button reads the callback at
    // the click, so the latest one is run.
    cancel_ = std::move(cancelQuit);
    if (!panel_) {
        panel_ =
            new QMessageBox(QMessageBox::Information, QStringLiteral("Tavrin"),
                            QStringLiteral("Waiting for saves to finish"), QMessageBox::NoButton);
        panel_->setAttribute(Qt::WA_DeleteOnClose);
        panel_->setWindowModality(Qt::NonModal);
        auto* cancel = panel_->addButton(QStringLiteral("Cancel Quit"), QMessageBox::RejectRole);
        QObject::connect(cancel, &QAbstractButton::clicked, panel_, [this] {
            // Emptied before the call, so a second click does nothing, and a callback that hides
            // the panel does not destroy the function while it runs.
            if (auto cancelQuit = std::exchange(cancel_, nullptr)) cancelQuit();
        });
    }
    std::string text = "Tavrin quits when these documents have been saved:";
    for (const auto& name : names) text += "\n" + name;
    panel_->setInformativeText(QString::fromStdString(text));
    panel_->show();
    panel_->raise();
}

void AppQuitHost::hideSavesInFlight() {
    TAVRIN_ASSERT_MAIN_THREAD();
    // Cleared before closing, so that taking the panel down cannot cancel the quit.
    cancel_ = nullptr;
    if (panel_) panel_->close();
}

std::vector<Controller*> AppQuitHost::dirtyEditorControllers() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    std::vector<Controller*> dirty;
    for (const auto& [key, controller] : windows_.openControllers()) {
        // The list is keyed, and a controller found under several keys must be reviewed only once.
        if (std::ranges::find(dirty, controller) != dirty.end()) continue;
        if (controller->tavrinDocument()->isDirty()) dirty.push_back(controller);
    }
    // Front to back: shown windows before hidden ones, each most recently
    // key first; windows never key keep their order after them.
    const auto order = windows_.windowsFrontToBack();
    // With the order A (hidden), B (shown), C (shown), the ranks are A {1,0}, B {0,1} and C {0,2},
    // which gives B, C, A. A controller missing from the order, or without a window, gets {2,0}
    // and comes last.
    auto rank = [&order](Controller* controller) -> std::pair<int, size_t> {
        const auto at = std::ranges::find(order, controller);
        if (at == order.end() || !controller->window()) return {2, 0};
        const int shown = controller->window()->isVisible() ? 0 : 1;
        return {shown, static_cast<size_t>(at - order.begin())};
    };
    // Stable because controllers ranked {2,0} tie, and only their place in the list orders them.
    std::ranges::stable_sort(dirty,
                             [&](Controller* a, Controller* b) { return rank(a) < rank(b); });
    return dirty;
}

}  // namespace tavrin::app
