// The application's session: capture of the open windows, their restore
// (at launch behind the crash-loop guard, and for workspaces), and the quit
// flow's side of the application (which windows are dirty, in which order,
// and what termination does).

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <set>

#include "app/AppDelegate.h"
#include "app/StartWindowController.h"
#include "document/DocumentSaving.h"
#include "document/TavrinDocument.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"
#include "storage/DetectedEncoding.h"
#include "tools/FilePatternRule.h"
#include "window/EditorWindowController.h"
#include "window/FirstWindowWarmUp.h"
#include "window/StatusBarView.h"
#include "window/WindowSaving.h"
#include "window/WindowSession.h"

namespace tavrin::app {

namespace {

// What restoreSessionWindows compares with a record to tell whether the file changed since the
// capture. A file that stat can't reach gives size 0 and no time.
struct FileState {
    uint64_t size = 0;
    std::optional<double> modified;
};

FileState fileState(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    // Seconds and nanoseconds become one number: 1700000000 s and 500000000 ns give 1700000000.5.
    // A double of that size resolves about a quarter of a microsecond, so finer differences are
    // lost.
    return {static_cast<uint64_t>(st.st_size),
            static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9};
}

// The overload with an error code doesn't throw on a file system error: a path that can't be
// examined, for example behind a folder without access, counts as missing.
bool fileExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

std::string joined(const std::vector<std::string>& names, const std::string& separator) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += separator;
        text += names[i];
    }
    return text;
}

}  // namespace

// ---- Capture ----

std::vector<window::SessionWindowState> AppDelegate::captureSessionSnapshot(bool flushingSidecars) {
    // Grouped windows come first, group by group in tab order, then the ungrouped ones.
    // restoreSessionWindows opens windows in record order and lets the first of a group lead it,
    // so this order is what rebuilds the tabs.
    std::vector<window::SessionWindowState> records;
    auto record = [&](Controller* controller) -> std::optional<window::SessionWindowState> {
        // Both quit paths pass true, so sidecars are written while the documents still exist. A
        // window without documentSaving() is only snapshotted.
        if (flushingSidecars && controller->documentSaving())
            controller->documentSaving()->persistSidecarsNow();
        return controller->session().sessionSnapshot();
    };
    std::set<Controller*> grouped;
    const auto groups = tabGroups_.liveGroups();
    for (size_t g = 0; g < groups.size(); ++g) {
        for (auto* controller : groups[g]) {
            grouped.insert(controller);
            auto state = record(controller);
            // A window without a snapshot leaves no record, so group numbers may have gaps, such
            // as 0 and 2. The restore uses them only as map keys and doesn't mind.
            if (!state) continue;
            state->groupIndex = static_cast<int>(g);
            // Stored as true or left out, never as false; the restore reads a missing value as
            // false. The front tab flag below works the same way.
            state->isPinned =
                tabGroups_.isPinned(controller) ? std::optional<bool>(true) : std::nullopt;
            // The tab the group shows; the others are hidden behind it.
            const bool front = controller->window() && controller->window()->isVisible();
            state->isFrontTab = front ? std::optional<bool>(true) : std::nullopt;
            records.push_back(std::move(*state));
        }
    }
    for (const auto& [key, controller] : openControllers_) {
        // Already recorded with its group; without this check the window would be restored from
        // two records.
        if (grouped.contains(controller)) continue;
        auto state = record(controller);
        if (!state) continue;
        state->groupIndex.reset();
        state->isPinned.reset();
        state->isFrontTab.reset();
        records.push_back(std::move(*state));
    }
    return records;
}

// ---- Restore ----

std::optional<fs::path> AppDelegate::findMovedFile(const std::string& name, uint64_t size,
                                                   std::optional<double> modified,
                                                   const fs::path& root, int maxDepth,
                                                   int64_t maxEntries) {
    // Breadth first, with the root at depth 0, so a match in a shallow folder wins over one
    // further down. With maxDepth 2, files in the root, its subfolders and their subfolders are
    // checked, and deeper folders are not queued.
    std::deque<std::pair<fs::path, int>> queue{{root, 0}};
    int64_t examined = 0;
    while (!queue.empty()) {
        auto [folder, depth] = queue.front();
        queue.pop_front();
        std::error_code error;
        fs::directory_iterator it(folder, error);
        if (error) continue;
        for (; it != fs::directory_iterator(); it.increment(error)) {
            if (error) break;
            // The limit covers the whole search and counts every entry, folders and other names
            // included. With a limit of 1000, the 1001st entry ends the search without a result,
            // even if folders are still queued.
            if (++examined > maxEntries) return std::nullopt;
            const fs::path path = it->path();
            std::error_code statusError;
            // This follows symbolic links, so a link to a folder is searched too; the depth and
            // entry limits end a loop of links. A link whose target is gone is passed over.
            const auto status = fs::status(path, statusError);
            if (statusError || !fs::exists(status)) continue;
            if (fs::is_directory(status)) {
                if (depth < maxDepth) queue.emplace_back(path, depth + 1);
                continue;
            }
            if (path.filename().string() != name) continue;
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0) continue;
            if (static_cast<uint64_t>(st.st_size) != size) continue;
            const double candidateTime = static_cast<double>(st.st_mtim.tv_sec) +
                                         static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
            // Two seconds of slack still match a copy on a file system with coarse times, such as
            // FAT with its two-second steps. A recorded 100.0 accepts 98.0 to 102.0; without a
            // recorded time, name and size decide alone.
            if (!modified || std::fabs(candidateTime - *modified) <= 2.0) return path;
        }
    }
    return std::nullopt;
}

int AppDelegate::restoreSessionWindows(const std::vector<window::SessionWindowState>& records,
                                       const std::vector<fs::path>& searchRoots) {
    if (records.empty()) return 0;
    // The first live window of each group, which later records of that group join. The pointers
    // clear themselves if a window is deleted while the restore is still running.
    std::map<int, QPointer<Controller>> leaders;
    // Per group number, the tab to bring forward at the end (in group order).
    std::vector<std::pair<int, QPointer<Controller>>> frontTabs;
    std::vector<std::string> skipped;
    int restored = 0;
    for (const auto& record : records) {
        // 1. The file: where it was, under a root by its relative path, or
        //    found by name, size and time below a root.
        const fs::path recorded(record.path);
        std::optional<fs::path> found;
        if (fileExists(recorded)) found = recorded;
        // With no search roots, as at launch, this step and the search below find nothing, and a
        // file is reopened only at its recorded path. Otherwise the first root that has the
        // relative path wins.
        if (!found && record.relativePath) {
            for (const auto& root : searchRoots) {
                if (fileExists(root / *record.relativePath)) {
                    found = root / *record.relativePath;
                    break;
                }
            }
        }
        if (!found) {
            for (const auto& root : searchRoots) {
                if (!fileExists(root)) continue;
                found = findMovedFile(recorded.filename().string(), record.fileSize,
                                      record.fileModificationTime, root, kMovedFileSearchDepth,
                                      kMovedFileSearchEntries);
                if (found) break;
            }
        }
        if (!found) {
            platform::log("[Tavrin] restore: " + record.path + " no longer exists \u2014 skipped");
            skipped.push_back(recorded.filename().string());
            continue;
        }
        if (*found != recorded) {
            platform::log("[Tavrin] restore: " + record.path + " found at " + found->string());
        }
        // 2–3. Mode and registry: a file already open stays as it is, and
        //      the rest of its group joins it (a restored request or a file
        //      named at launch may have opened it first).
        const auto mode = SessionRecords::openMode(record);
        const int group = record.groupIndex.value_or(0);
        // The key is made from the path where the file was found, not the recorded one, and adopt
        // gets the same key below, so a moved file is registered under its present place.
        const auto [key, existing] = existingController(*found, mode);
        if (existing) {
            auto leader = leaders.find(group);
            // The open window becomes leader only when the group has no live one, so it can't take
            // over from a tab that earlier records joined. Without a group number in the record it
            // leads nothing.
            if ((leader == leaders.end() || !leader->second || leader->second->isWindowClosed) &&
                record.groupIndex && !existing->isWindowClosed) {
                leaders[group] = existing;
            }
            continue;
        }
        // 4. Unchanged since the capture: same size and the same time.
        const auto now = fileState(*found);
        // Exact equality, without the slack of findMovedFile: a file recorded at 100.0 and found
        // at 101.0 is opened but counts as changed, which restoreSessionState is told below.
        const bool unchanged =
            now.size == record.fileSize && now.modified == record.fileModificationTime;
        // 5. Encoding: the one forced before, else the file pattern rules.
        std::optional<storage::DetectedEncoding> forced;
        // The recorded encoding goes before the pattern rules, which are asked only while none is
        // set. If neither gives one, makeDocument gets no forced encoding.
        if (record.sourceEncoding)
            forced = storage::detectedEncodingFromRaw(*record.sourceEncoding);
        if (!forced && filePatternRules) {
            const auto rule = tools::FilePatternRule::resolve(found->string(), filePatternRules());
            if (rule.encoding) forced = storage::detectedEncodingFromRaw(*rule.encoding);
        }
        // 6. The document, without the chooser.
        auto made = makeDocument(*found, mode, forced, false, std::nullopt, std::nullopt);
        // A failed open goes to the log only. It counts neither as restored nor as skipped, so the
        // status bar summary speaks of missing files alone.
        if (!made) {
            platform::log("[Tavrin] restore failed for " + record.path + ": " +
                          made.error().description());
            continue;
        }
        // 7–10. Window, registry, group, pin, close handler.
        Controller* controller = adopt(*made, key);
        auto leader = leaders.find(group);
        // For records of groups 0, 0 and 1, the first starts a group, the second joins it and the
        // third starts another. If the leader was closed or deleted meanwhile, the next record
        // starts a new group and leads it.
        if (leader != leaders.end() && leader->second && !leader->second->isWindowClosed) {
            tabGroups_.add(controller, leader->second.data());
        } else {
            tabGroups_.add(controller, nullptr);
            tabGroups_.moveToNewGroup(controller);
            leaders[group] = controller;
        }
        if (record.isPinned.value_or(false)) tabGroups_.setPinned(controller, true);
        // Only noted here: tabs of the group restored later are shown after this one, so bringing
        // it forward now would not last.
        if (record.isFrontTab.value_or(false) && record.groupIndex)
            frontTabs.emplace_back(group, controller);
        // 11–12. Shown, then frame, modes, caret and scroll.
        if (startWindow_) startWindow_->orderOut();
        showController(controller);
        controller->session().restoreSessionState(record, unchanged);
        ++restored;
    }
    // Each group shows the tab it showed when the session was captured (the
    // last one restored otherwise).
    for (const auto& [group, front] : frontTabs) {
        if (!front || front->isWindowClosed || !front->window() || front->window()->isVisible())
            continue;
        const auto members = tabGroups_.members(front.data());
        QWidget* shown = nullptr;
        for (auto* member : members) {
            // A group shows one tab at a time, so the visible member tells where the group stands
            // on screen. The front tab takes over that geometry and the group doesn't jump; with
            // no visible member there is nothing to take over and the group is left alone.
            if (member != front && member->window() && member->window()->isVisible())
                shown = member->window();
        }
        if (!shown) continue;
        front->window()->setGeometry(shown->geometry());
        showController(front.data());
    }
    // The start window was only ordered out in the loop; it is closed for good once at least one
    // window was opened here. Files that were open already don't count.
    if (restored > 0 && startWindow_) startWindow_->close();
    if (!skipped.empty()) {
        // Gives, for example, "Restored 1 document; 1 no longer exists and was skipped: a.txt" or
        // "Restored 3 documents; 2 no longer exist and were skipped: a.txt, b.txt".
        std::string summary = "Restored " + std::to_string(restored) + " document" +
                              (restored == 1 ? "" : "s") + "; ";
        if (skipped.size() == 1) {
            summary += "1 no longer exists and was skipped: " + skipped.front();
        } else {
            summary += std::to_string(skipped.size()) +
                       " no longer exist and were skipped: " + joined(skipped, ", ");
        }
        const auto open = windows();
        // With no window to carry the message it is dropped; the log already names each skipped
        // path.
        if (!open.empty() && open.front()->statusBar()) {
            open.front()->statusBar()->showMessage(summary, false, 4.0,
                                                   platform::MessageSeverity::warning);
        }
    }
    postTabGroupsChanged();
    return restored;
}

void AppDelegate::reportDamagedSettings() {
    if (damagedSettingsReported_) return;
    // Set before the check, so the question is settled by the first call, even when no file was
    // set aside.
    damagedSettingsReported_ = true;
    auto aside = platform::UserDefaults::standard().damagedFileSetAside();
    if (!aside) return;
    // Said once the launch has settled, in the window then in front (a
    // restored session shows several before its front one).
    QPointer<AppDelegate> weakSelf = this;
    window::whenIdle(this, [weakSelf, name = aside->filename().string()] {
        auto* controller = weakSelf ? weakSelf->focusedWindow() : nullptr;
        if (!controller || !controller->statusBar()) return;
        controller->statusBar()->showMessage(
            "Settings could not be read — the damaged file is kept as " + name +
                "; defaults are used",
            true, 4.0, platform::MessageSeverity::warning);
    });
}

void AppDelegate::confirmRestoreAfterCrashes(std::function<void(bool)> done) {
    AlertText text;
    text.message = "Tavrin crashed while restoring your session";
    text.informative =
        "The last two launches didn't survive reopening the previous session \u2014 one of its "
        "documents may be the cause. Start without restoring to open Tavrin empty; your session "
        "is kept and can restore on the next launch.";
    text.buttons = {"Start Without Restoring", "Restore Anyway"};
    // The answer is an index into the buttons above: 0 passes true, meaning start without
    // restoring, and any other passes false, which restores. The callback in runSessionRestore
    // reads it in the same sense.
    alert(text, [done = std::move(done)](int answer) { done(answer == 0); });
}

void AppDelegate::runSessionRestore(std::function<void(int)> done) {
    // Without a readable session the guard does not run at all.
    if (!SessionStore::load()) {
        done(0);
        return;
    }
    QPointer<AppDelegate> weakSelf = this;
    auto restore = [weakSelf, done](bool startWithoutRestoring) {
        // The alert may be answered after the delegate is gone; nothing is left to restore into,
        // and done is not called.
        if (!weakSelf) return;
        if (startWithoutRestoring || weakSelf->isTerminating()) {
            // Declining resets the count, so the next launch restores without asking. An
            // application already terminating opens nothing either way and reports 0.
            if (startWithoutRestoring) clearRestoreAttempts();
            done(0);
            return;
        }
        // Counted before the first window opens, so a crash during the restore leaves the count
        // standing. Two such launches take it from 0 to 1 and from 1 to 2; the third reads 2 and
        // asks first.
        bumpRestoreAttempts();
        int restored = 0;
        // Read again, because the alert may have stood open since the first load. If the session
        // can't be read by now, done gets 0.
        if (auto snapshot = SessionStore::load())
            restored = weakSelf->restoreSessionWindows(snapshot->windows, {});
        // A launch that lives a minute past its restore resets the guard.
        weakSelf->restoreCounterClear_ = platform::Timer(platform::mainLoop().schedule(
            kRestoreCounterClearSeconds, [] { clearRestoreAttempts(); }));
        done(restored);
    };
    if (readRestoreAttempts() >= 2) {
        confirmRestoreAfterCrashes(restore);
        return;
    }
    restore(false);
}

// ---- Quit ----

namespace {

// An editor window in the quit review.
class ControllerQuitWindow final : public QuitWindow {
public:
    ControllerQuitWindow(AppDelegate& delegate, window::EditorWindowController* controller)
        : delegate_(delegate), controller_(controller) {}
    bool isClosed() const override { return !controller_ || controller_->isWindowClosed; }
    bool isDirty() const override {
        return controller_ && controller_->tavrinDocument()->isDirty();
    }
    void bringToFront() override {
        if (controller_) delegate_.showController(controller_.data());
    }
    void reviewForQuit(std::function<void(bool)> completion) override {
        // The completion has to run even for a window that is gone, or the review would wait for
        // an answer that can't come.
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
    AppDelegate& delegate_;
    // Turns null when the window is deleted, which can happen while the review waits for an answer
    // about another one. Each method checks it, and a deleted window counts as closed and without
    // edits.
    QPointer<window::EditorWindowController> controller_;
};

}  // namespace

// Connects the quit controller to the delegate, which it holds by reference and which must outlive
// it. Apart from that link its state is the notice of running saves: the box and the function its
// button calls.
class AppDelegate::QuitHostAdapter final : public QuitHost {
public:
    explicit QuitHostAdapter(AppDelegate& delegate) : delegate_(delegate) {}
    // The box has no parent to delete it, and its button's handler captures this object, so the
    // box must not outlive it. If it was closed and deleted before, the pointer is null and the
    // delete does nothing.
    ~QuitHostAdapter() override { delete panel_.data(); }

    std::vector<std::shared_ptr<QuitWindow>> dirtyWindows() override {
        std::vector<std::shared_ptr<QuitWindow>> list;
        for (auto* controller : delegate_.dirtyEditorControllers()) {
            list.push_back(std::make_shared<ControllerQuitWindow>(delegate_, controller));
        }
        return list;
    }
    void runQuitAlert(const AlertText& alert, std::function<void(int)> answer) override {
        delegate_.alert(alert, std::move(answer));
    }
    std::vector<std::string> documentsBeingSaved() override {
        std::vector<std::string> names;
        for (const auto& document : document::TavrinDocument::documentsSaving()) {
            if (document) names.push_back(document->displayName());
        }
        return names;
    }
    std::vector<window::SessionWindowState> captureSessionForQuit() override {
        return delegate_.captureSessionSnapshot(true);
    }
    void terminateApplication() override {
        // The notice goes first, then the session is written and the documents are torn down, and
        // only then is the event loop told to end. Quitting earlier could end the process with the
        // session unsaved.
        hideSavesInFlight();
        delegate_.applicationWillTerminate();
        if (delegate_.quitApplication) delegate_.quitApplication();
    }
    void showSavesInFlight(const std::vector<std::string>& names,
                           std::function<void()> cancelQuit) override {
        // Replaced on each call, also when the box is already up, so the button runs the latest
        // function. The box is reused and only its list of names changes.
        cancel_ = std::move(cancelQuit);
        if (!panel_) {
            panel_ = new QMessageBox(QMessageBox::Information, QStringLiteral("Tavrin"),
                                     QStringLiteral("Waiting for saves to finish"),
                                     QMessageBox::NoButton);
            // Closing deletes the box and clears panel_, so a later call builds a new one. Being
            // non-modal, it leaves the editor windows usable while the saves run.
            panel_->setAttribute(Qt::WA_DeleteOnClose);
            panel_->setWindowModality(Qt::NonModal);
            auto* cancel =
                panel_->addButton(QStringLiteral("Cancel Quit"), QMessageBox::RejectRole);
            QObject::connect(cancel, &QAbstractButton::clicked, panel_, [this] {
                // Taken out of cancel_ before it is called: the function may lead back to
                // hideSavesInFlight, which clears cancel_ and would otherwise destroy it while it
                // runs. A second click finds it empty and does nothing.
                if (auto cancelQuit = std::exchange(cancel_, nullptr)) cancelQuit();
            });
        }
        std::string text = "Tavrin quits when these documents have been saved:\n";
        text += joined(names, "\n");
        panel_->setInformativeText(QString::fromStdString(text));
        panel_->show();
        panel_->raise();
    }
    void hideSavesInFlight() override {
        // Cleared before the box closes, so nothing that closing sets off can cancel the quit.
        cancel_ = nullptr;
        if (panel_) panel_->close();
    }
    QMessageBox* panel() const { return panel_.data(); }

private:
    AppDelegate& delegate_;
    QPointer<QMessageBox> panel_;
    std::function<void()> cancel_;
};

std::unique_ptr<QuitHost> AppDelegate::makeQuitHost() {
    return std::make_unique<QuitHostAdapter>(*this);
}

QMessageBox* AppDelegate::savesInFlightPanel() const {
    // The unchecked cast relies on quitHost_ holding an object from makeQuitHost; it must be set
    // before this is called.
    return static_cast<QuitHostAdapter*>(quitHost_.get())->panel();
}

QuitController::Reply AppDelegate::terminate(std::function<void(bool)> finished) {
    return quit_->requestQuit(std::move(finished));
}

void AppDelegate::quitNowWithoutSaving() {
    // No window asks about its edits on the way out.
    for (auto* controller : windows()) controller->forceClose = true;
    quit_->terminateNow();
    // Panels and alerts still up (the large-file chooser, a question, a save
    // prompt) go; their answers find the application terminating.
    std::vector<QPointer<QDialog>> shown;
    // Collected first and rejected afterwards, because an answer may close or delete other dialogs
    // and so change the list being walked. A dialog deleted on the way turns null and is passed
    // over.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(widget);
        if (dialog && dialog->isVisible()) shown.emplace_back(dialog);
    }
    for (const auto& dialog : shown) {
        if (dialog) dialog->reject();
    }
}

std::vector<AppDelegate::Controller*> AppDelegate::dirtyEditorControllers() const {
    std::vector<Controller*> dirty;
    for (const auto& [key, controller] : openControllers_) {
        // A controller found under more than one key is listed once, so the quit asks about its
        // edits once.
        if (std::ranges::find(dirty, controller) != dirty.end()) continue;
        if (controller->tavrinDocument()->isDirty()) dirty.push_back(controller);
    }
    // Front to back: shown windows before hidden ones, each most recently
    // key first; windows never key keep their order after them.
    const auto order = windowsFrontToBack();
    // Lower ranks come first. If the order is A hidden, B shown, C shown, and D is not in it, the
    // ranks are A (1,0), B (0,1), C (0,2) and D (2,0), which gives B, C, A, D.
    auto rank = [&order](Controller* controller) -> std::pair<int, size_t> {
        const auto at = std::ranges::find(order, controller);
        if (at == order.end() || !controller->window()) return {2, 0};
        const int shown = controller->window()->isVisible() ? 0 : 1;
        return {shown, static_cast<size_t>(at - order.begin())};
    };
    // The sort must be stable: all windows outside the order share the rank (2,0) and keep the
    // sequence in which they were collected.
    std::ranges::stable_sort(dirty,
                             [&](Controller* a, Controller* b) { return rank(a) < rank(b); });
    return dirty;
}

void AppDelegate::applicationWillTerminate() {
    // Uses the session the quit captured earlier, if there is one, and captures it now otherwise.
    // Either way this comes before the teardown, since a capture reads openControllers_ and the
    // documents behind it.
    auto records = quit_->takeSessionSnapshot();
    if (!records) records = captureSessionSnapshot(true);
    SessionStore::save(SessionSnapshot{std::move(*records), platform::wallSeconds()});
    // An orderly end is no crash, so the count is reset right here and the pending timer that
    // would have done it is dropped.
    restoreCounterClear_.cancel();
    clearRestoreAttempts();
    for (const auto& [key, controller] : openControllers_) controller->tavrinDocument()->tearDown();
    // Runs after the documents are torn down, so that sidecar writes queued up to that point are
    // included.
    document::DocumentBookmarks::flushSidecarWrites();
    openControllers_.clear();
}

}  // namespace tavrin::app
