#pragma once
// Editor windows on real files for the window tests: alerts and save panels
// answered from queues, windows opened on files in a temporary folder, and
// small helpers to read the status line and the document's bytes.

#include <QTest>

#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TestWindowHost.h"
#include "UiTestSupport.h"
#include "document/TavrinDocument.h"
#include "window/EditorWindowController.h"
#include "window/StatusBarView.h"

namespace tavrin::test {

// Answers the window's alerts and save panels from queues; an alert without
// a queued answer stays pending until the test answers it, or is answered
// `unqueuedAnswer` at once when that is set.
struct QueuedWindowDialogs final : window::WindowDialogs {
    void runAlert(QWidget*, const window::AlertRequest& request,
                  std::function<void(int)> completion) override {
        alerts.push_back(request);
        if (!answers.empty()) {
            const int answer = answers.front();
            answers.pop_front();
            completion(answer);
        } else if (unqueuedAnswer) {
            completion(*unqueuedAnswer);
        } else {
            pending.push_back(std::move(completion));
        }
    }
    void runSavePanel(QWidget*, const window::SavePanelRequest& request,
                      std::function<void(std::optional<fs::path>)> completion) override {
        panels.push_back(request);
        completion(panelAnswer);
    }
    void runFieldAlert(QWidget*, const window::AlertRequest& request,
                       std::function<void(window::AlertFieldAnswer)> completion) override {
        alerts.push_back(request);
        if (!fieldAnswers.empty()) {
            auto answer = fieldAnswers.front();
            fieldAnswers.pop_front();
            answer.checks.resize(request.checkBoxes.size());
            completion(std::move(answer));
        }
    }
    // Answers the oldest pending alert.
    void answer(int response) {
        ASSERT_FALSE(pending.empty());
        auto completion = std::move(pending.front());
        pending.erase(pending.begin());
        completion(response);
    }
    std::vector<window::AlertRequest> alerts;
    std::deque<int> answers;
    std::optional<int> unqueuedAnswer;
    // Answers of alerts with a field (none queued: the alert is dropped).
    std::deque<window::AlertFieldAnswer> fieldAnswers;
    std::vector<std::function<void(int)>> pending;
    std::vector<window::SavePanelRequest> panels;
    std::optional<fs::path> panelAnswer;
};

// How a test's window opens.
struct WindowOpenOptions {
    document::LargeFileOpenMode mode = document::LargeFileOpenMode::wholeFileVirtual();
    // None detects the encoding.
    std::optional<storage::DetectedEncoding> encoding;
    bool show = true;
    bool waitForIndex = true;
};

class WindowTest : public ManualLoopTest {
protected:
    void SetUp() override {
        ManualLoopTest::SetUp();
        uiApplication();
        dialogs = std::make_shared<QueuedWindowDialogs>();
        window::WindowDialogs::setShared(dialogs);
        host = std::make_shared<TestWindowHost>();
    }
    void TearDown() override {
        controllers.clear();
        window::WindowDialogs::setShared(nullptr);
        ManualLoopTest::TearDown();
    }

    using OpenOptions = WindowOpenOptions;

    // A 900 × 500 window on the file `name` (written with `bytes` unless it
    // exists), shown, its line index built.
    window::EditorWindowController& open(
        const std::string& name, std::string_view bytes,
        document::LargeFileOpenMode mode = document::LargeFileOpenMode::wholeFileVirtual()) {
        return open(name, bytes, OpenOptions{.mode = mode});
    }
    window::EditorWindowController& open(const std::string& name, std::string_view bytes,
                                         const OpenOptions& options) {
        const fs::path path = dir / name;
        if (!fs::exists(path)) writeFile(path, bytes);
        return openPath(path, options);
    }
    window::EditorWindowController& openPath(const fs::path& path,
                                             const OpenOptions& options = {}) {
        auto document = document::TavrinDocument::open(path, options.mode, options.encoding);
        EXPECT_TRUE(document.has_value());
        controllers.push_back(std::make_unique<window::EditorWindowController>(*document, host));
        auto& controller = *controllers.back();
        controller.window()->resize(900, 500);
        if (options.show) controller.window()->show();
        if (options.waitForIndex) waitForIndexOf(controller);
        return controller;
    }
    // The worker publishes the complete index before the window hears of it
    // on a later turn of the loop: both are waited for.
    void waitForIndexOf(window::EditorWindowController& controller) {
        ASSERT_TRUE(loop().runUntil([&] {
            return controller.tavrinDocument()->snapshot().lines().isComplete &&
                   controller.statusBar()->lastDiagnostics &&
                   controller.statusBar()->lastDiagnostics->indexComplete;
        }));
        loop().runPending();
    }
    static std::string label(window::EditorWindowController& controller) {
        return controller.statusBar()->labelText();
    }
    static std::string bytes(window::EditorWindowController& controller) {
        const auto snapshot = controller.tavrinDocument()->snapshot();
        const auto b = snapshot.bytes(0, snapshot.totalLength());
        return std::string(b.begin(), b.end());
    }
    static void append(const fs::path& path, std::string_view text) {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << text;
    }

    TempDir dir;
    std::shared_ptr<QueuedWindowDialogs> dialogs;
    // The host of every window the test opens.
    std::shared_ptr<TestWindowHost> host;
    std::vector<std::unique_ptr<window::EditorWindowController>> controllers;
};

}  // namespace tavrin::test
