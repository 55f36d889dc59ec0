#pragma once
// Why a document could not be opened or made.

#include <string>
#include <variant>

#include "platform/SystemError.h"
#include "storage/MMapWrapper.h"
#include "storage/Transcoder.h"

namespace tavrin::document {

// Opening failed; the text names the cause.
struct DocumentOpenError {
    std::variant<storage::MMapError, storage::TranscodeError> underlying;
    std::string description() const;
};

// A new untitled document could not be made (its backing file, or opening it).
struct UntitledError {
    std::variant<platform::SystemError, DocumentOpenError> underlying;
    std::string description() const;
};

}  // namespace tavrin::document
