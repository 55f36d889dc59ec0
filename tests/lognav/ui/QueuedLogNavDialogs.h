/*
 * Each call records its request, takes the next answer of its kind and runs the completion before
 * it returns, so no window opens and no event loop is needed. A test fills the queues before the
 * action that asks, in the order of the questions, and reads the recorded requests afterwards.
 * Each kind of dialog has its own queue, so order matters only within a kind.
 */
#pragma once
// The log dialogs answered from queues, for window and application tests:
// every request is kept; an empty queue answers Cancel.

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lognav/ui/LogNavDialogs.h"

namespace tavrin::test {

using lognav::ui::BookmarkNoteAnswer;
using lognav::ui::IncidentWindowAnswer;
using lognav::ui::TimestampFormatAnswer;

// Answers the log dialogs from queues and keeps every request.
struct QueuedLogNavDialogs final : lognav::ui::LogNavDialogs {
    void runGoTo(QWidget*, const lognav::ui::GoToDialogRequest& request,
                 std::function<void(std::optional<std::string>)> completion) override {
        goTo.push_back(request);
        auto answer = goToAnswers.empty() ? std::nullopt : goToAnswers.front();
        // The answer is a copy and leaves the queue before the completion runs. A completion that
        // opens the same dialog again therefore gets the next answer, not this one twice.
        if (!goToAnswers.empty()) goToAnswers.pop_front();
        completion(answer);
    }
    void runTimestampFormat(
        QWidget*, const lognav::ui::TimestampFormatRequest& request,
        std::function<void(std::optional<TimestampFormatAnswer>)> completion) override {
        formats.push_back(request);
        auto answer = formatAnswers.empty() ? std::nullopt : formatAnswers.front();
        if (!formatAnswers.empty()) formatAnswers.pop_front();
        completion(answer);
    }
    void runIncidentWindow(
        QWidget*, const lognav::ui::IncidentWindowRequest& request,
        std::function<void(std::optional<IncidentWindowAnswer>)> completion) override {
        incidents.push_back(request);
        auto answer = incidentAnswers.empty() ? std::nullopt : incidentAnswers.front();
        if (!incidentAnswers.empty()) incidentAnswers.pop_front();
        // Runs with the request recorded and the answer already taken, so a test can change things
        // as if while the dialog was open.
        if (beforeIncidentAnswer) beforeIncidentAnswer();
        completion(answer);
    }
    void runBookmarkNote(QWidget*, const lognav::ui::BookmarkNoteRequest& request,
                         std::function<void(BookmarkNoteAnswer)> completion) override {
        notes.push_back(request);
        // This answer is not optional, so a default one stands for Cancel.
        auto answer = noteAnswers.empty() ? BookmarkNoteAnswer{} : noteAnswers.front();
        if (!noteAnswers.empty()) noteAnswers.pop_front();
        completion(answer);
    }
    std::vector<lognav::ui::GoToDialogRequest> goTo;
    // An empty optional in the queue also cancels, which lets a test cancel the first question and
    // answer the second.
    std::deque<std::optional<std::string>> goToAnswers;
    std::vector<lognav::ui::TimestampFormatRequest> formats;
    std::deque<std::optional<TimestampFormatAnswer>> formatAnswers;
    std::vector<lognav::ui::IncidentWindowRequest> incidents;
    std::deque<std::optional<IncidentWindowAnswer>> incidentAnswers;
    std::function<void()> beforeIncidentAnswer;
    std::vector<lognav::ui::BookmarkNoteRequest> notes;
    std::deque<BookmarkNoteAnswer> noteAnswers;
};

}  // namespace tavrin::test
