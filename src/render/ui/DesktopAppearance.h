#pragma once
// Light and dark for the whole application. The "system" preference follows
// the desktop: the portal's color-scheme setting over D-Bus when there is
// one, else the lightness of the default palette. Choosing dark or light
// gives the application a palette of that kind; system restores the
// desktop's own. When the desktop switches while the preference is system,
// "tavrinEditorThemeChanged" is posted so that every themed view recolours.

#include <QDBusVariant>
#include <QObject>
#include <QPalette>

#include <optional>

#include "render/EditorTheme.h"

namespace tavrin::render {

class DesktopAppearance : public QObject {
    Q_OBJECT
public:
    // Installs the query and the palette applier into EditorTheme, applies
    // the stored preference and starts watching the desktop. Call once,
    // after the QApplication exists; lives as long as `parent`.
    static DesktopAppearance* install(QObject* parent);

    // The portal's answer (true dark, false light), absent without one.
    static std::optional<bool> portalPrefersDark();
    // Whether a session bus can be reached without starting one: its
    // address is given (DBUS_SESSION_BUS_ADDRESS), or the user's runtime
    // folder holds its socket ("bus"). Without either there is no portal to
    // ask, and asking for the session bus makes the D-Bus library start a
    // bus of its own (it spawns "dbus-launch" from this process while the
    // launch waits for the answer).
    static bool sessionBusReachable();
    // Starts asking the portal on a thread of its own (once per process;
    // later calls do nothing), so that the session bus's connection and the
    // portal's answer come while the application is set up; install() then
    // takes that answer. Call after the QApplication exists.
    static void startPortalQuery();
    // Whether the desktop is dark now.
    bool desktopIsDark() const;
    // The palette the application gets for a preference.
    QPalette paletteFor(ThemePreference preference) const;

private Q_SLOTS:
    void portalSettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    explicit DesktopAppearance(QObject* parent);
    void apply(ThemePreference preference);

    QPalette desktopPalette_;
    std::optional<bool> portalDark_;
};

}  // namespace tavrin::render
