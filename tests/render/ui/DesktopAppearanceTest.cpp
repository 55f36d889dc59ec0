/*
 * Checks that the application's palette follows the theme preference, and that a session bus is
 * reported only when the environment points to one. The first test installs the appearance, then
 * switches the preference to dark, light and back to system, reading the palette after each step.
 * The second rewrites two environment variables for each case and puts them back at the end, since
 * they are shared by the whole process.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "UiTestSupport.h"
#include "render/ui/DesktopAppearance.h"
#include "render/ui/QtConversions.h"

namespace tavrin::test {
namespace {

using render::EditorTheme;
using render::ThemePreference;

class DesktopAppearanceTest : public PaneTest {
protected:
    // Both hooks are static on EditorTheme and would outlive the test, so they are cleared here,
    // before the base class tears down.
    void TearDown() override {
        EditorTheme::setSystemAppearanceQuery(nullptr);
        EditorTheme::setAppearanceApplier(nullptr);
        PaneTest::TearDown();
    }
};

TEST_F(DesktopAppearanceTest, PreferencesGiveTheApplicationAPaletteOfTheirKind) {
    QObject owner;
    // Taken before the install and the preference changes, which replace the application's
    // palette; the last check compares the system preference with this copy.
    const QPalette desktop = QApplication::palette();
    auto* appearance = render::DesktopAppearance::install(&owner);
    const bool desktopDark = desktop.color(QPalette::Window).lightnessF() < 0.5;
    // Without a desktop portal the default palette decides.
    if (!render::DesktopAppearance::portalPrefersDark()) {
        EXPECT_EQ(appearance->desktopIsDark(), desktopDark);
        EXPECT_EQ(EditorTheme::current().dark(), desktopDark);
    }
    EditorTheme::setPreference(ThemePreference::dark);
    EXPECT_LT(QApplication::palette().color(QPalette::Window).lightnessF(), 0.3);
    EXPECT_EQ(QApplication::palette().color(QPalette::Highlight),
              render::toQColor(EditorTheme::darkTheme().caret));
    EditorTheme::setPreference(ThemePreference::light);
    EXPECT_GT(QApplication::palette().color(QPalette::Window).lightnessF(), 0.8);
    EditorTheme::setPreference(ThemePreference::system);
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), desktop.color(QPalette::Window));
}

// The session bus is asked for only where one runs: otherwise the D-Bus
// library would start a bus (spawning "dbus-launch") that no portal is on.
TEST_F(DesktopAppearanceTest, TheSessionBusIsReachableOnlyWhereOneRuns) {
    // The value is copied because a later setenv may invalidate the pointer from getenv. An unset
    // variable stays distinct from an empty one, so restore can unset it again.
    const auto saved = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    const auto restore = [](const char* name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    };
    const auto address = saved("DBUS_SESSION_BUS_ADDRESS");
    const auto runtime = saved("XDG_RUNTIME_DIR");
    TempDir withSocket;
    TempDir withFile;
    TempDir empty;
    {
        // Binding creates the socket file, which stays after the descriptor is closed. Nothing
        // listens on it, so the cases expecting true need only a socket at that path, not a bus
        // that answers.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un where{};
        where.sun_family = AF_UNIX;
        const std::string path = (withSocket.path() / "bus").string();
        // sun_path is a fixed array; the strict comparison leaves room for the terminating null
        // that the copy includes.
        ASSERT_LT(path.size(), sizeof(where.sun_path));
        std::memcpy(where.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where), 0);
        ::close(fd);
    }
    writeFile(withFile.path() / "bus", "not a socket");
    struct Case {
        const char* name;
        const char* address;
        std::optional<std::string> runtime;
        bool reachable;
    };
    const Case cases[] = {
        {"address given", "unix:path=/nonexistent/bus", std::nullopt, true},
        {"socket in the runtime folder", nullptr, withSocket.path().string(), true},
        {"empty address, socket", "", withSocket.path().string(), true},
        {"a file named bus", nullptr, withFile.path().string(), false},
        {"runtime folder without a bus", nullptr, empty.path().string(), false},
        {"neither", nullptr, std::nullopt, false},
    };
    // The loop uses EXPECT checks only, so a failing case doesn't return early and skip restoring
    // the variables. The ASSERT checks above run before either variable is changed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restore("DBUS_SESSION_BUS_ADDRESS",
                c.address ? std::optional<std::string>(c.address) : std::nullopt);
        restore("XDG_RUNTIME_DIR", c.runtime);
        EXPECT_EQ(render::DesktopAppearance::sessionBusReachable(), c.reachable);
        if (!c.reachable) {
            EXPECT_FALSE(render::DesktopAppearance::portalPrefersDark());
        }
    }
    restore("DBUS_SESSION_BUS_ADDRESS", address);
    restore("XDG_RUNTIME_DIR", runtime);
}

}  // namespace
}  // namespace tavrin::test
