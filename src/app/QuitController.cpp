/*
 * Takes a quit request from its first question to the end of the application. The dirty windows
 * are counted, the user is asked once when there are two or more, each remaining window runs its
 * own prompt in turn, and running saves are then polled until none is left. A step that cannot
 * finish at once returns Reply::later and leaves pending_ set; callbacks arriving later test that
 * flag before acting. Outcomes leave through terminate() or through finished_ with false, and
 * finished_ is emptied before it is called, so a request is answered once.
 */
#include "app/QuitController.h"
#include "platform/ThreadChecks.h"

#include <cmath>
#include <utility>

namespace tavrin::app {

AlertText QuitController::reviewAlert(size_t dirtyCount) {
    AlertText alert;
    alert.message = "You have " + std::to_string(dirtyCount) +
                    " Tavrin documents with unsaved changes. Do you want to review these changes "
                    "before quitting?";
    alert.informative = "If you don't review your documents, all your changes will be lost.";
    // The order of the buttons is a contract: decideAfterQuestion() reads the answer as an index,
    // 0 for review, 1 for discard, and anything else as cancel.
    alert.buttons = {"Review Changes\u2026", "Discard Changes", "Cancel"};
    return alert;
}

QuitController::Reply QuitController::requestQuit(std::function<void(bool)> finished) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (pending_ || terminated_) {
        if (finished) finished(false);
        return Reply::cancel;
    }
    // Stored before decide(), because a review that finds its windows already clean can reach
    // terminate() inside that call, and the callback must be in place by then.
    finished_ = std::move(finished);
    const Reply reply = decide();
    if (reply == Reply::now) {
        terminate();
    } else if (reply == Reply::cancel) {
        if (auto done = std::exchange(finished_, nullptr)) done(false);
    }
    return reply;
}

QuitController::Reply QuitController::decide() {
    auto dirty = host_.dirtyWindows();
    // With no dirty window there is nothing to ask, and with one its own prompt is question
    // enough.
    if (dirty.size() < 2) return decideAfterQuestion(std::move(dirty), std::nullopt);
    // The question answers through its completion: at once (the reply is
    // then known here) or later (the quit is pending until then).
    auto answered = std::make_shared<std::optional<int>>();
    // Both flags are shared with the callback, which can run after this function has returned.
    // While deferred is false the callback only records the answer, and the flow goes on below.
    auto deferred = std::make_shared<bool>(false);
    host_.runQuitAlert(reviewAlert(dirty.size()),
                       alive_.guard([this, answered, deferred, dirty](int answer) mutable {
                           if (!*deferred) {
                               *answered = answer;
                               return;
                           }
                           if (!pending_ || terminated_) return;  // ended some other way meanwhile
                           // Lowered first, since decideAfterQuestion() raises it again itself
                           // when a review or a wait for saves follows.
                           pending_ = false;
                           switch (decideAfterQuestion(std::move(dirty), answer)) {
                               case Reply::now:
                                   terminate();
                                   break;
                               case Reply::cancel:
                                   reply(false);
                                   break;
                               case Reply::later:
                                   break;
                           }
                       }));
    if (answered->has_value()) return decideAfterQuestion(std::move(dirty), **answered);
    *deferred = true;
    pending_ = true;
    return Reply::later;
}

QuitController::Reply QuitController::decideAfterQuestion(
    std::vector<std::shared_ptr<QuitWindow>> dirty, std::optional<int> answer) {
    if (answer) {
        switch (*answer) {
            case 0:
                break;  // review, as for one window
            case 1:
                // Quit without saving: nothing may bring the edits back at
                // the next launch.
                for (const auto& window : dirty) window->discardRecoveryJournal();
                dirty.clear();
                break;
            default:
                return Reply::cancel;
        }
    }
    // Set only past the cancel answer, so a quit refused at the question has nothing to undo.
    isTerminating_ = true;
    if (!dirty.empty()) {
        // The session lists the windows open now, before the review closes
        // any of them.
        quitSessionSnapshot_ = host_.captureSessionForQuit();
        startReview(std::move(dirty));
        return Reply::later;
    }
    if (host_.documentsBeingSaved().empty()) return Reply::now;
    pending_ = true;
    replyWhenSavesFinish();
    return Reply::later;
}

void QuitController::startReview(std::vector<std::shared_ptr<QuitWindow>> queue) {
    pending_ = true;
    queue_ = std::move(queue);
    reviewNext();
}

void QuitController::reviewNext() {
    if (!pending_) return;
    // Windows may have been closed or saved since the queue was built, for example while an
    // earlier one was being reviewed; those need no prompt.
    while (!queue_.empty() && (queue_.front()->isClosed() || !queue_.front()->isDirty())) {
        queue_.erase(queue_.begin());
    }
    if (queue_.empty()) {
        replyWhenSavesFinish();
        return;
    }
    // The local pointer keeps the window alive through its review, even if abandon() clears the
    // queue meanwhile.
    auto window = queue_.front();
    queue_.erase(queue_.begin());
    window->bringToFront();
    window->reviewForQuit(alive_.guard([this](bool closed) {
        if (!pending_) return;
        if (!closed) {
            abandon();
            return;
        }
        // The answer comes from inside the window's close: the next window
        // is asked once that has finished.
        platform::mainLoop().post(alive_.guard([this] { reviewNext(); }));
    }));
}

void QuitController::abandon() {
    waitTimer_.cancel();
    if (noticeShown_) host_.hideSavesInFlight();
    noticeShown_ = false;
    isTerminating_ = false;
    // Dropped so that a later termination does not record windows as they stood in a quit that was
    // given up.
    quitSessionSnapshot_.reset();
    queue_.clear();
    // Comes last: the callback may request a new quit, which must find the state already reset.
    reply(false);
}

void QuitController::replyWhenSavesFinish() {
    if (host_.documentsBeingSaved().empty()) {
        reply(true);
        return;
    }
    polls_ = 0;
    noticeShown_ = false;
    shownNames_.clear();
    waitTimer_ = platform::Timer(platform::mainLoop().scheduleRepeating(
        kSaveWaitSeconds, alive_.guard([this] { pollSaves(); })));
}

void QuitController::pollSaves() {
    if (!pending_) {
        waitTimer_.cancel();
        return;
    }
    auto names = host_.documentsBeingSaved();
    if (names.empty()) {
        waitTimer_.cancel();
        if (noticeShown_) host_.hideSavesInFlight();
        noticeShown_ = false;
        reply(true);
        return;
    }
    ++polls_;
    // 2.0 s over 0.1 s gives 20 polls, so the notice appears at the twentieth. Afterwards it is
    // refreshed only when the list of names changes.
    const auto noticePolls =
        static_cast<int64_t>(std::lround(kStuckSaveNoticeSeconds / kSaveWaitSeconds));
    if (polls_ < noticePolls || (noticeShown_ && names == shownNames_)) return;
    // A save that does not end (a hung network mount) would hold the quit
    // with nothing on screen: say what is still saving and let the user
    // give up the quit.
    noticeShown_ = true;
    shownNames_ = names;
    host_.showSavesInFlight(names, alive_.guard([this] {
        if (pending_) abandon();
    }));
}

void QuitController::reply(bool quit) {
    pending_ = false;
    if (quit) {
        terminate();
        return;
    }
    if (auto done = std::exchange(finished_, nullptr)) done(false);
}

void QuitController::terminateNow() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (terminated_) return;
    waitTimer_.cancel();
    if (noticeShown_) host_.hideSavesInFlight();
    noticeShown_ = false;
    queue_.clear();
    // Lowering the flag turns answers still to come from an alert, a window or the notice into
    // no-ops.
    pending_ = false;
    terminate();
}

void QuitController::terminate() {
    isTerminating_ = true;
    // Set before the host is called, so that a request made during its teardown is refused. The
    // callback is moved to a local first and told after the host returns.
    terminated_ = true;
    auto done = std::exchange(finished_, nullptr);
    host_.terminateApplication();
    if (done) done(true);
}

std::optional<std::vector<window::SessionWindowState>> QuitController::takeSessionSnapshot() {
    TAVRIN_ASSERT_MAIN_THREAD();
    // Moves the snapshot out, so a second call returns none.
    return std::exchange(quitSessionSnapshot_, std::nullopt);
}

}  // namespace tavrin::app
