#pragma once
// Per-glob file defaults: word wrap, tab width, a forced encoding and the
// syntax colouring of another extension. The ordered list lives in the user
// defaults; the open pipeline and the editor window merge the rules that
// match a file's path when the file is opened (first rule that sets a
// setting decides it).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::tools {

struct FilePatternRule {
    std::string pattern;  // glob; whole path when it holds "/", else the file name
    std::optional<bool> wrap;
    std::optional<int64_t> tabWidth;
    std::optional<std::string> encoding;  // a DetectedEncoding raw value
    std::optional<std::string> syntaxExtension;

    bool operator==(const FilePatternRule&) const = default;

    struct Resolved {
        std::optional<bool> wrap;
        std::optional<int64_t> tabWidth;
        std::optional<std::string> encoding;
        std::optional<std::string> syntaxExtension;
        bool operator==(const Resolved&) const = default;
    };

    static constexpr const char* kDefaultsKey = "TavrinFilePatternRules";

    // The stored rules in list order; empty when absent or unreadable.
    static std::vector<FilePatternRule> loadAll();
    // Writes the list (unset settings left out); nothing while a benchmark
    // suite runs or when it cannot be encoded.
    static void saveAll(const std::vector<FilePatternRule>& rules);
    static Resolved resolve(std::string_view path, const std::vector<FilePatternRule>& rules);
    // Whether the rule's glob matches the path (case-sensitive fnmatch, no flags).
    bool matches(std::string_view path) const;
};

}  // namespace tavrin::tools
