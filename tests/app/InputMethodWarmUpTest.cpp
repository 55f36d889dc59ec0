// The input method's first key made ahead: Qt's compose input method is
// handed a press of a modifier alone, which starts no sequence; any other
// input method (one with a server behind it) is handed nothing.

#include <qpa/qplatforminputcontext.h>
#include <QKeyEvent>
#include <QLineEdit>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "UiTestSupport.h"
#include "app/InputMethodWarmUp.h"

namespace tavrin::app {
namespace {

class RecordingInputContext final : public QPlatformInputContext {
public:
    explicit RecordingInputContext(const char* name) { setObjectName(QString::fromUtf8(name)); }
    bool filterEvent(const QEvent* event) override {
        const auto* key = static_cast<const QKeyEvent*>(event);
        filtered.push_back({key->type(), key->key(), key->nativeVirtualKey()});
        return false;
    }
    struct Key {
        QEvent::Type type;
        int key;
        quint32 keysym;
        bool operator==(const Key&) const = default;
    };
    std::vector<Key> filtered;
};

// A main loop of the test's own: the warm-up asserts it runs on the main
// thread, whatever loop an earlier test left behind.
class InputMethodWarmUpTest : public test::ManualLoopTest {};

TEST_F(InputMethodWarmUpTest, TheComposeInputMethodAloneIsHandedAModifierPress) {
    test::uiApplication();
    struct Case {
        const char* name;
        bool handed;
    };
    for (const Case& c : {Case{"QComposeInputContext", true},
                          Case{"QIBusPlatformInputContext", false}, Case{"", false}}) {
        SCOPED_TRACE(c.name);
        RecordingInputContext context(c.name);
        readyInputMethod(&context);
        if (c.handed) {
            // Left Shift: a modifier, which a compose sequence ignores.
            const std::vector<RecordingInputContext::Key> expected = {
                {QEvent::KeyPress, Qt::Key_Shift, 0xffe1}};
            EXPECT_EQ(context.filtered, expected);
        } else {
            EXPECT_TRUE(context.filtered.empty());
        }
    }
    readyInputMethod(nullptr);
}

}  // namespace
}  // namespace tavrin::app
