#include "app/InputMethodWarmUp.h"

#include <private/qguiapplication_p.h>
#include <qpa/qplatforminputcontext.h>
#include <qpa/qplatformintegration.h>
#include <QKeyEvent>

#include "platform/ThreadChecks.h"

namespace tavrin::app {

namespace {

// The X keysym of the left Shift key (XK_Shift_L), which is what the compose
// input method reads of a key.
constexpr quint32 kShiftKeysym = 0xffe1;

}  // namespace

void readyInputMethod() {
    TAVRIN_ASSERT_MAIN_THREAD();
    const QPlatformIntegration* integration = QGuiApplicationPrivate::platformIntegration();
    readyInputMethod(integration ? integration->inputContext() : nullptr);
}

void readyInputMethod(QPlatformInputContext* context) {
    TAVRIN_ASSERT_MAIN_THREAD();
    // Qt knows its compose input method by this name too (it hands it the
    // keyboard's context so).
    if (!context || context->objectName() != QLatin1StringView("QComposeInputContext")) return;
    QKeyEvent shift(QEvent::KeyPress, Qt::Key_Shift, Qt::NoModifier, 0, kShiftKeysym, 0);
    context->filterEvent(&shift);
}

}  // namespace tavrin::app
