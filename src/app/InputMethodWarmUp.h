#pragma once
// The input method's first key, made ahead. Qt's compose input method (the
// one of an X or Wayland session without an input method server) reads the
// locale's compose table at the first key press it filters: thousands of
// sequences parsed on the main thread, which the first key typed into a
// window waited for. A press of a modifier alone, filtered while the
// application is idle, has it read then: the compose state ignores a
// modifier, so no sequence starts or ends, and the press reaches no widget.

class QPlatformInputContext;

namespace tavrin::app {

// Has the application's input method read what its first key needs, when
// it is Qt's compose input method and the focus takes input-method text (it
// reads nothing otherwise). Any other input method is left alone: a key it
// filters goes to its server. Main thread only.
void readyInputMethod();
// The same for `context`.
void readyInputMethod(QPlatformInputContext* context);

}  // namespace tavrin::app
