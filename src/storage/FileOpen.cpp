#include "storage/FileOpen.h"

#include <fcntl.h>

namespace tavrin::storage {

int openReadOnly(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

int openPath(const std::string& path, int /*flags*/, unsigned /*mode*/) {
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

}  // namespace tavrin::storage
