/*
 * Pairs an errno value with its context, and looks up the error text only when a description is
 * asked for.
 */
#include "platform/SystemError.h"

#include <errno.h>
#include <string.h>

namespace tavrin::platform {

std::string errorText(int errorNumber) {
    char buffer[256];
    // GNU strerror_r returns the text (possibly not in buffer).
    const char* text = strerror_r(errorNumber, buffer, sizeof buffer);
    return text ? std::string(text) : std::string("Unknown error ") + std::to_string(errorNumber);
}

std::string SystemError::description() const {
    // Zero stands for no system error, so the context appears alone.
    if (errorNumber == 0) return context;
    return context + ": " + errorText(errorNumber);
}

SystemError SystemError::fromErrno(std::string context) {
    return SystemError{errno, std::move(context)};
}

}  // namespace tavrin::platform
