/*
 * Decides whether the application looks dark or light and sets the matching QPalette. The
 * desktop's wish is read from the portal over D-Bus and kept in portalDark_; the lightness of the
 * palette found at construction is the fallback. startPortalQuery can begin asking before the
 * object exists, and the constructor collects that answer, or asks itself, before subscribing to
 * changes. install connects the object to EditorTheme through two callbacks, which lead to
 * desktopIsDark and apply.
 */
#include "render/ui/DesktopAppearance.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QStyle>

#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <string>

#include "platform/Ahead.h"
#include "platform/NotificationCenter.h"
#include "render/ui/QtConversions.h"
#include "render/ui/ViewportRenderer.h"

namespace tavrin::render {

namespace {

constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearanceGroup = "org.freedesktop.appearance";
constexpr const char* kColorSchemeKey = "color-scheme";
// The portal answers at once when it runs; do not hold the start-up longer.
constexpr int kPortalTimeoutMs = 150;

// 1 prefers dark, 2 prefers light, 0 no preference.
std::optional<bool> schemeToDark(const QVariant& value) {
    QVariant v = value;
    // The number may sit inside more than one D-Bus variant, so wrappers are peeled off until
    // something else is left.
    while (v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>()) {
        v = v.value<QDBusVariant>().variant();
    }
    bool ok = false;
    const uint scheme = v.toUInt(&ok);
    if (!ok) return std::nullopt;
    if (scheme == 1) return true;
    if (scheme == 2) return false;
    return std::nullopt;
}

QPalette makePalette(const EditorTheme& theme) {
    const bool dark = theme.dark();
    QPalette palette;
    const QColor window = dark ? QColor(45, 47, 50) : QColor(239, 239, 239);
    const QColor base = dark ? QColor(30, 31, 33) : QColor(255, 255, 255);
    const QColor text = dark ? QColor(222, 224, 227) : QColor(30, 30, 30);
    const QColor button = dark ? QColor(55, 58, 62) : QColor(239, 239, 239);
    const QColor disabled = dark ? QColor(120, 122, 126) : QColor(150, 150, 150);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, dark ? QColor(40, 42, 45) : QColor(247, 247, 247));
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, button);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::ToolTipBase, base);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, disabled);
    palette.setColor(QPalette::BrightText, Qt::white);
    palette.setColor(QPalette::Highlight, toQColor(theme.caret));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, toQColor(systemColor(SystemColor::blue, dark)));
    palette.setColor(QPalette::Mid, dark ? QColor(70, 72, 76) : QColor(190, 190, 190));
    palette.setColor(QPalette::Dark, dark ? QColor(20, 20, 22) : QColor(160, 160, 160));
    palette.setColor(QPalette::Light, dark ? QColor(80, 82, 86) : QColor(255, 255, 255));
    palette.setColor(QPalette::Shadow, QColor(0, 0, 0));
    // setColor without a group writes every colour group, so the disabled colours must be set
    // after the normal ones or they would be overwritten.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, disabled);
    }
    return palette;
}

// The answer of the query started by startPortalQuery, taken by the first
// DesktopAppearance made after it.
std::mutex portalQueryMutex;
// The outer optional is empty when no query was started or its answer was already taken; the inner
// one is the answer, empty when there is no preference.
std::optional<std::future<std::optional<bool>>> portalQuery;

// The started query's answer (waiting for it), else the portal asked here.
std::optional<bool> takePortalAnswer() {
    std::optional<std::future<std::optional<bool>>> query;
    {
        std::lock_guard lock(portalQueryMutex);
        // The swap empties the shared slot, so the future is taken only once, and the wait in
        // get() happens after the lock is released.
        query.swap(portalQuery);
    }
    if (query && query->valid()) return query->get();
    return DesktopAppearance::portalPrefersDark();
}

}  // namespace

void DesktopAppearance::startPortalQuery() {
    // Later calls do nothing, even once the answer has been taken.
    static std::once_flag started;
    std::call_once(started, [] {
        std::lock_guard lock(portalQueryMutex);
        portalQuery = platform::answerAhead(&DesktopAppearance::portalPrefersDark);
    });
}

DesktopAppearance* DesktopAppearance::install(QObject* parent) {
    auto* appearance = new DesktopAppearance(parent);
    // Both callbacks capture the raw pointer, so the object must live for as long as EditorTheme
    // may call them. They are registered before applyAppearance so that they are already in place
    // when it runs.
    EditorTheme::setSystemAppearanceQuery([appearance] { return appearance->desktopIsDark(); });
    EditorTheme::setAppearanceApplier(
        [appearance](ThemePreference preference) { appearance->apply(preference); });
    EditorTheme::applyAppearance();
    return appearance;
}

bool DesktopAppearance::sessionBusReachable() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // A non-empty address is accepted without a test; otherwise a socket named "bus" in the
    // runtime directory is required. Neither proves that a bus answers, so callers still check
    // isConnected.
    if (address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    struct stat info {};
    return ::stat((std::string(runtime) + "/bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// The palette is copied before install applies a theme, because it is both the fallback for
// desktopIsDark and what paletteFor returns for the system preference when the portal does not
// disagree.
DesktopAppearance::DesktopAppearance(QObject* parent)
    : QObject(parent), desktopPalette_(QApplication::palette()) {
    portalDark_ = takePortalAnswer();
    if (!sessionBusReachable()) return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        // SLOT is matched by name and argument types at run time, so renaming portalSettingChanged
        // or changing its parameters would break the subscription without a compile error.
        bus.connect(QString::fromLatin1(kPortalService), QString::fromLatin1(kPortalPath),
                    QString::fromLatin1(kPortalInterface), QStringLiteral("SettingChanged"), this,
                    SLOT(portalSettingChanged(QString, QString, QDBusVariant)));
    }
}

std::optional<bool> DesktopAppearance::portalPrefersDark() {
    if (!sessionBusReachable()) return std::nullopt;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return std::nullopt;
    QDBusMessage message = QDBusMessage::createMethodCall(
        QString::fromLatin1(kPortalService), QString::fromLatin1(kPortalPath),
        QString::fromLatin1(kPortalInterface), QStringLiteral("Read"));
    message << QString::fromLatin1(kAppearanceGroup) << QString::fromLatin1(kColorSchemeKey);
    // Blocks the calling thread for at most kPortalTimeoutMs. A timeout comes back as an error
    // message, not a reply, and so ends as nullopt, just like an unreachable bus.
    const QDBusMessage reply = bus.call(message, QDBus::Block, kPortalTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    return schemeToDark(reply.arguments().first());
}

bool DesktopAppearance::desktopIsDark() const {
    if (portalDark_) return *portalDark_;
    // Without a portal preference, a window colour below half lightness counts as dark.
    return desktopPalette_.color(QPalette::Window).lightnessF() < 0.5;
}

QPalette DesktopAppearance::paletteFor(ThemePreference preference) const {
    switch (preference) {
        case ThemePreference::dark:
            return makePalette(EditorTheme::darkTheme());
        case ThemePreference::light:
            return makePalette(EditorTheme::lightTheme());
        case ThemePreference::system:
            break;
    }
    // The desktop's palette, unless the portal asks for the other kind.
    const bool paletteDark = desktopPalette_.color(QPalette::Window).lightnessF() < 0.5;
    // If the portal prefers dark while the desktop palette is light, the built-in dark palette is
    // used; when they agree, or the portal has no preference, the desktop's own colours stay.
    if (portalDark_ && *portalDark_ != paletteDark) {
        return makePalette(*portalDark_ ? EditorTheme::darkTheme() : EditorTheme::lightTheme());
    }
    return desktopPalette_;
}

void DesktopAppearance::apply(ThemePreference preference) {
    QApplication::setPalette(paletteFor(preference));
}

void DesktopAppearance::portalSettingChanged(const QString& group, const QString& key,
                                             const QDBusVariant& value) {
    if (group != QLatin1String(kAppearanceGroup) || key != QLatin1String(kColorSchemeKey)) return;
    const auto dark = schemeToDark(value.variant());
    // A repeated signal ends here. The optionals are compared whole, so going from dark to no
    // preference still counts as a change.
    if (dark == portalDark_) return;
    // Stored even when a fixed theme is chosen, so that a later switch to the system preference
    // uses the current value.
    portalDark_ = dark;
    if (EditorTheme::storedPreference() != ThemePreference::system) return;
    // The palette is replaced before the notification is posted, so observers reacting to it find
    // the new colours.
    apply(ThemePreference::system);
    platform::NotificationCenter::defaultCenter().post(EditorTheme::kThemeChangedNotification);
}

}  // namespace tavrin::render
