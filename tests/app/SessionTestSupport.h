#pragma once
// What the session, quit and launch tests share: the window's prompts and
// the launch alerts answered from scripts, every question recorded.

#include <QMessageBox>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "AppTestFixture.h"
#include "persistence/ui/LaunchAlerts.h"
#include "window/WindowDialogs.h"

namespace tavrin::test {

// The window's own prompts (save before closing, …).
struct ScriptedWindowDialogs final : window::WindowDialogs {
    void runAlert(QWidget*, const window::AlertRequest& request,
                  std::function<void(int)> completion) override {
        alerts.push_back(request.message);
        const int answer = answers.empty() ? -1 : answers.front();
        if (!answers.empty()) answers.pop_front();
        completion(answer);
    }
    void runSavePanel(QWidget*, const window::SavePanelRequest&,
                      std::function<void(std::optional<fs::path>)> completion) override {
        completion(std::nullopt);
    }
    std::vector<std::string> alerts;
    std::deque<int> answers;
};

// The application with scripted answers: the launch's modal alerts (by the
// first words of their message), the delegate's own alerts and the windows'
// prompts. Unscripted questions take their first button.
class ScriptedAppTest : public AppHomeTest {
protected:
    void SetUp() override {
        AppHomeTest::SetUp();
        windowDialogs = std::make_shared<ScriptedWindowDialogs>();
        window::WindowDialogs::setShared(windowDialogs);
        persistence::ui::setAlertResponder(
            [this](QMessageBox& box) { return answer(box.text().toStdString()); });
        makeDelegate();
    }
    void TearDown() override {
        delegate.reset();
        persistence::ui::setAlertResponder(nullptr);
        window::WindowDialogs::setShared(nullptr);
        AppHomeTest::TearDown();
    }
    void makeDelegate() {
        delegate = std::make_unique<app::AppDelegate>();
        delegate->runAlert = [this](const app::AppDelegate::AlertText& alert) {
            return answer(alert.message);
        };
    }
    int answer(const std::string& message) {
        asked.push_back(message);
        for (const auto& [prefix, button] : answers) {
            if (message.starts_with(prefix)) return button;
        }
        return 0;
    }
    std::shared_ptr<ScriptedWindowDialogs> windowDialogs;
    std::vector<std::pair<std::string, int>> answers;
    std::vector<std::string> asked;
};

}  // namespace tavrin::test
