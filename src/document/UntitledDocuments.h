#pragma once
// Untitled documents: each is opened on a backing file of its own, made in
// the private untitled folder and titled "Untitled", "Untitled 2", … in the
// order this process asked for them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>

#include "document/DocumentOpenError.h"
#include "platform/SystemError.h"

namespace tavrin::document {

class TavrinDocument;

class UntitledDocuments {
public:
    static constexpr const char* kFolderName = "untitled";
    static constexpr const char* kPrefix = "tavrin-untitled-";

    // A new untitled document on a backing file of its own.
    static std::expected<std::shared_ptr<TavrinDocument>, UntitledError> make();
    // Application Support/Tavrin/untitled, created 0700 when missing.
    static std::expected<std::filesystem::path, platform::SystemError> directory();

private:
    // Tests reset the counter (TavrinDocumentTesting.h).
    friend struct TavrinDocumentTesting;

    // Counts untitled requests in this process (also failed ones).
    static inline int64_t counter_ = 0;
};

// Whether a file is an untitled backing file: named with the untitled prefix,
// in the untitled folder or the private temporary folder.
bool isUntitledScratchURL(const std::filesystem::path& url);

}  // namespace tavrin::document
