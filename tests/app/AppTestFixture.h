#pragma once
// The application as its tests meet it: a private home (XDG folders in a
// temporary folder, fresh user defaults) and the Qt main loop; the
// application delegate for tests that open windows through it.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "UiTestSupport.h"
#include "app/AppDelegate.h"
#include "app/QtMainLoop.h"
#include "platform/UserDefaults.h"
#include "window/EditorWindowController.h"

namespace tavrin::test {

// A private home and the Qt main loop, without the application delegate
// (tests of a bare window).
class AppHomeTest : public ::testing::Test {
protected:
    void SetUp() override {
        uiApplication();
        home = std::make_unique<TempDir>();
        pointXdgFoldersAt(home->path());
        platform::UserDefaults::resetStandard();
        loop = std::make_shared<app::QtMainLoop>();
        platform::setMainLoop(loop);
    }
    void TearDown() override {
        delegate.reset();
        platform::setMainLoop(std::make_shared<app::ClosedMainLoop>());
        pointXdgFoldersAt(testRoot() / "default-home");
        platform::UserDefaults::resetStandard();
    }
    // A file of these bytes in the home folder.
    fs::path file(const std::string& name, std::string_view bytes = "line\n") {
        const fs::path path = home->path() / name;
        writeFile(path, bytes);
        return path;
    }

    std::unique_ptr<TempDir> home;
    std::shared_ptr<app::QtMainLoop> loop;
    std::unique_ptr<app::AppDelegate> delegate;
};

// The same with the application delegate started; a test's SetUp sets the
// delegate's answers (chooser, alerts) after calling this one.
class AppDelegateTest : public AppHomeTest {
protected:
    void SetUp() override {
        AppHomeTest::SetUp();
        delegate = std::make_unique<app::AppDelegate>();
    }
};

}  // namespace tavrin::test
