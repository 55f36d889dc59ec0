#pragma once
// Waiting in a test for something the event loop brings about (a status
// text, a window, a file written by a queued step), with the outcome
// reported to gtest. QTest's QTRY_ macros cannot serve here: outside a
// QTest run a failed check only returns from the test body, and gtest
// counts the test as passed.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

namespace tavrin::test {

// Runs the event loop until `condition` holds or `timeoutMs` pass, and
// answers whether it holds. Between events the loop waits rather than
// sleeps; a short timer wakes it to look again at state that threads change
// without posting an event.
inline bool eventually(const std::function<bool()>& condition, int timeoutMs = 5000) {
    if (condition()) return true;
    const QDeadlineTimer deadline(timeoutMs);
    QTimer wake;
    wake.start(5);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        // Objects whose deleteLater() ran are gone, as in a running loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (condition()) return true;
    }
    return condition();
}

}  // namespace tavrin::test

// As ASSERT_TRUE / ASSERT_EQ, once the event loop has had up to the timeout
// (5 s unless given, in milliseconds) to make them hold.
#define TRY_VERIFY_WITH_TIMEOUT(expr, timeoutMs)                                                  \
    ASSERT_TRUE(::tavrin::test::eventually([&] { return static_cast<bool>(expr); }, (timeoutMs))) \
        << "never held: " #expr
#define TRY_VERIFY(expr) TRY_VERIFY_WITH_TIMEOUT(expr, 5000)
#define TRY_COMPARE_WITH_TIMEOUT(actual, expected, timeoutMs)                            \
    do {                                                                                 \
        ::tavrin::test::eventually([&] { return (actual) == (expected); }, (timeoutMs)); \
        ASSERT_EQ(actual, expected);                                                     \
    } while (false)
#define TRY_COMPARE(actual, expected) TRY_COMPARE_WITH_TIMEOUT(actual, expected, 5000)
