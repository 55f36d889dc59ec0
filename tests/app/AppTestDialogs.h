#pragma once
// Scripted window dialogs and a CSV table opener for application tests.

#include <QTest>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppTestFixture.h"
#include "csvui/CSVGridView.h"
#include "window/EditorWindowController.h"
#include "window/WindowDialogs.h"
#include "window/csv/CSVWindowMode.h"

namespace tavrin::test {

// Records every alert and answers it with the next of `answers`; once they
// run out, with `fallback` (-1: dismissed, 0: the first button). Save panels
// are cancelled.
struct AnsweringDialogs final : window::WindowDialogs {
    void runAlert(QWidget*, const window::AlertRequest& request,
                  std::function<void(int)> completion) override {
        alerts.push_back(request);
        int answer = fallback;
        if (!answers.empty()) {
            answer = answers.front();
            answers.pop_front();
        }
        completion(answer);
    }
    void runSavePanel(QWidget*, const window::SavePanelRequest&,
                      std::function<void(std::optional<fs::path>)> completion) override {
        completion(std::nullopt);
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> texts;
        for (const auto& alert : alerts) texts.push_back(alert.message);
        return texts;
    }
    std::vector<window::AlertRequest> alerts;
    std::deque<int> answers;
    int fallback = -1;
};

// The application with scripted dialogs (every alert answered by its first
// button) and a way to open a table in CSV mode.
class AppCSVTest : public AppDelegateTest {
protected:
    void SetUp() override {
        AppDelegateTest::SetUp();
        dialogs = std::make_shared<AnsweringDialogs>();
        dialogs->fallback = 0;
        window::WindowDialogs::setShared(dialogs);
    }
    void TearDown() override {
        window::WindowDialogs::setShared(nullptr);
        AppDelegateTest::TearDown();
    }
    // Opens the table and waits until its grid shows a record index of the
    // current text (a complete one when `forEditing`); null on timeout.
    window::EditorWindowController* openTable(const fs::path& path, bool forEditing = false) {
        auto* controller = delegate->openDocument(path);
        if (!controller) return nullptr;
        return waitForCurrentIndex(*controller, forEditing) ? controller : nullptr;
    }
    static bool waitForCurrentIndex(window::EditorWindowController& controller, bool forEditing) {
        return QTest::qWaitFor(
            [&] { return controller.csvMode().grid() && controller.csvIndexIsCurrent(forEditing); },
            30000);
    }

    std::shared_ptr<AnsweringDialogs> dialogs;
};

}  // namespace tavrin::test
