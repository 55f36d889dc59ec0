#pragma once
// A failed system call: the error number and what was being done, with a
// description in the form "<context>: <error text>".

#include <string>

namespace tavrin::platform {

// strerror text of an error number, thread-safe.
std::string errorText(int errorNumber);

struct SystemError {
    int errorNumber = 0;
    std::string context;  // for example "open(/path) failed"

    std::string description() const;
    // Builds an error from errno with the given context.
    static SystemError fromErrno(std::string context);
};

}  // namespace tavrin::platform
