#pragma once
// The quit flow: decides whether the application may end now, must review
// its unsaved documents first (each window's own save prompt, frontmost
// first), or must wait for saves still running; the wait polls every 100 ms
// on the main loop and, when it lasts, shows which documents are still
// saving so that the user can give up the quit. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "persistence/PatchJournalRecovery.h"
#include "platform/MainLoop.h"
#include "platform/OwnerToken.h"
#include "window/SessionWindowState.h"

namespace tavrin::app {

using AlertText = persistence::PatchJournalRecovery::AlertText;

// One editor window as the quit flow sees it.
class QuitWindow {
public:
    virtual ~QuitWindow() = default;
    virtual bool isClosed() const = 0;
    virtual bool isDirty() const = 0;
    virtual void bringToFront() = 0;
    // Runs the window's own prompt; `completion` gets true once the window
    // closed, false when the user cancelled or the save failed.
    virtual void reviewForQuit(std::function<void(bool)> completion) = 0;
    // The user quits without saving: the crash-recovery journal goes.
    virtual void discardRecoveryJournal() = 0;
};

// What the flow asks of the application.
class QuitHost {
public:
    virtual ~QuitHost() = default;
    // The windows with unsaved edits, frontmost first.
    virtual std::vector<std::shared_ptr<QuitWindow>> dirtyWindows() = 0;
    // Shows an alert; `answer` gets the index of the chosen button, at once
    // or later (the alert runs no event loop of its own).
    virtual void runQuitAlert(const AlertText& alert, std::function<void(int)> answer) = 0;
    // The names of the documents being saved now.
    virtual std::vector<std::string> documentsBeingSaved() = 0;
    // The session as it stands, sidecars written first.
    virtual std::vector<window::SessionWindowState> captureSessionForQuit() = 0;
    // Termination is certain: write the session, tear down, end the loop.
    virtual void terminateApplication() = 0;
    // The save wait lasted: shows (or updates) the names still saving;
    // `cancelQuit` gives the quit up. Hidden again by hideSavesInFlight.
    virtual void showSavesInFlight(const std::vector<std::string>& names,
                                   std::function<void()> cancelQuit) = 0;
    virtual void hideSavesInFlight() = 0;
};

class QuitController {
public:
    enum class Reply { cancel, now, later };

    static constexpr double kSaveWaitSeconds = 0.1;
    // How long the wait runs before the documents still saving are shown.
    static constexpr double kStuckSaveNoticeSeconds = 2.0;

    explicit QuitController(QuitHost& host) : host_(host) {}
    QuitController(const QuitController&) = delete;
    QuitController& operator=(const QuitController&) = delete;

    // A quit request (File ▸ Quit, the last window, the session manager, a
    // termination signal). `finished` learns whether the application ends;
    // a request while another is pending is ignored (and told false).
    Reply requestQuit(std::function<void(bool)> finished = {});

    static AlertText reviewAlert(size_t dirtyCount);

    // Ends the application now: no review, no wait for saves, no question
    // (a review or a wait under way is dropped). Unsaved edits are neither
    // saved nor discarded: their recovery journals stay.
    void terminateNow();

    bool isTerminating() const { return isTerminating_; }
    bool isPending() const { return pending_; }
    bool isWaitingForSaves() const { return waitTimer_.isActive(); }
    // The session captured before the review closed windows; taken (and
    // cleared) by termination.
    std::optional<std::vector<window::SessionWindowState>> takeSessionSnapshot();

private:
    Reply decide();
    // The rest of decide() once the review question (if any) is answered.
    Reply decideAfterQuestion(std::vector<std::shared_ptr<QuitWindow>> dirty,
                              std::optional<int> answer);
    void startReview(std::vector<std::shared_ptr<QuitWindow>> queue);
    void reviewNext();
    void replyWhenSavesFinish();
    void pollSaves();
    void reply(bool quit);
    void abandon();
    void terminate();

    QuitHost& host_;
    bool isTerminating_ = false;
    bool pending_ = false;
    std::optional<std::vector<window::SessionWindowState>> quitSessionSnapshot_;
    std::vector<std::shared_ptr<QuitWindow>> queue_;
    std::function<void(bool)> finished_;
    platform::Timer waitTimer_;
    int64_t polls_ = 0;
    bool noticeShown_ = false;
    bool terminated_ = false;
    std::vector<std::string> shownNames_;
    platform::OwnerToken alive_;
};

}  // namespace tavrin::app
