/*
 * Parses and prints JSON within limits on nesting depth and byte count. Text passes a cheap
 * bracket scan before the parser sees it, and problems come back as values instead of exceptions.
 * Reading a file chains the guarded file read with that parse and folds both sets of errors into
 * one failure, from which settleUnreadableFile decides whether the file stays or is set aside.
 * Printing goes through a stream buffer that stops the printer once the limit would be passed.
 */
#include "platform/OwnJsonFiles.h"

#include <iomanip>
#include <ostream>
#include <streambuf>
#include <utility>
#include <vector>

#include "platform/Log.h"
#include "platform/OwnFiles.h"

namespace tavrin::platform {

// Counts open brackets outside strings without building anything. With maxDepth 1, [[1]] reaches
// depth 2 at the second bracket and is refused. It does not check that brackets match; that is
// left to the parser.
bool jsonNestingWithin(std::string_view text, size_t maxDepth) {
    size_t depth = 0;
    bool inString = false;
    const char* p = text.data();
    const char* const end = p + text.size();
    for (; p < end; ++p) {
        const char c = *p;
        if (inString) {
            if (c == '\\') {
                // Without this skip, an escaped quote would seem to end the string and brackets
                // inside it would be counted.
                ++p;  // the escaped character, whatever it is
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                break;
            case '[':
            case '{':
                if (++depth > maxDepth) return false;
                break;
            case ']':
            case '}':
                // A surplus closing bracket must not wrap the unsigned count; the parser rejects
                // such text later.
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return true;
}

// Walks the value with its own stack instead of recursion, so a deep value cannot exhaust the call
// stack. A scalar has depth 0 and [1,[2]] has depth 2. The walk ends as soon as the limit is
// passed: [[[]]] with stopAbove 1 gives 2, meaning only "more than 1".
size_t jsonDepth(const nlohmann::json& value, size_t stopAbove) {
    size_t deepest = 0;
    std::vector<std::pair<const nlohmann::json*, size_t>> pending{{&value, 0}};
    while (!pending.empty()) {
        auto [current, level] = pending.back();
        pending.pop_back();
        if (!current->is_structured()) continue;
        const size_t depth = level + 1;
        if (depth > deepest) deepest = depth;
        if (deepest > stopAbove) return stopAbove + 1;
        for (const auto& child : *current) pending.emplace_back(&child, depth);
    }
    return deepest;
}

std::string description(JsonTextProblem problem) {
    switch (problem) {
        case JsonTextProblem::tooDeep:
            return "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
        case JsonTextProblem::malformed:
            return "not valid JSON";
    }
    return {};
}

namespace {
template <typename Json>
std::expected<Json, JsonTextProblem> parseWithin(std::string_view text, size_t maxDepth) {
    // The scan comes first, so text that is both too deep and malformed is reported as too deep.
    if (!jsonNestingWithin(text, maxDepth)) return std::unexpected(JsonTextProblem::tooDeep);
    // With exceptions off, a syntax error yields a discarded value, which has to be tested for
    // before use.
    Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return std::unexpected(JsonTextProblem::malformed);
    return parsed;
}
}  // namespace

std::expected<nlohmann::json, JsonTextProblem> parseJsonText(std::string_view text,
                                                             size_t maxDepth) {
    return parseWithin<nlohmann::json>(text, maxDepth);
}

std::expected<nlohmann::json, JsonTextProblem> parseJsonText(std::span<const uint8_t> bytes,
                                                             size_t maxDepth) {
    return parseWithin<nlohmann::json>(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), maxDepth);
}

std::expected<nlohmann::ordered_json, JsonTextProblem> parseOrderedJsonText(std::string_view text,
                                                                            size_t maxDepth) {
    return parseWithin<nlohmann::ordered_json>(text, maxDepth);
}

std::expected<nlohmann::json, JsonFileFailure> readOwnJsonFile(const fs::path& file,
                                                               uint64_t maxBytes, size_t maxDepth) {
    using Kind = JsonFileFailure::Kind;
    auto text = readOwnFile(file, maxBytes);
    if (!text) {
        const auto& refusal = text.error();
        // Links, wrong file types, other owners and read errors all stay refused. Only a missing
        // or an oversized file gets a kind of its own.
        Kind kind = Kind::refused;
        if (refusal.kind == FileReadRefusal::Kind::missing) kind = Kind::missing;
        if (refusal.kind == FileReadRefusal::Kind::tooLarge) kind = Kind::overLimit;
        return std::unexpected(JsonFileFailure{kind, file, refusal.description()});
    }
    auto parsed = parseJsonText(*text, maxDepth);
    if (!parsed) {
        // Excess depth counts as over the limit, like excess size, so settleUnreadableFile sets
        // the file aside even when malformed files are to be left.
        const Kind kind =
            parsed.error() == JsonTextProblem::tooDeep ? Kind::overLimit : Kind::malformed;
        return std::unexpected(JsonFileFailure{kind, file, description(parsed.error())});
    }
    // The move is needed because *parsed is an lvalue and would otherwise be copied, tree and all.
    return std::move(*parsed);
}

std::optional<fs::path> settleUnreadableFile(const JsonFileFailure& failure,
                                             const std::string& what, MalformedFile malformed) {
    using Kind = JsonFileFailure::Kind;
    switch (failure.kind) {
        // A missing file is no fault, so nothing is logged.
        case Kind::missing:
            return std::nullopt;
        case Kind::refused:
            logf("Tavrin: {} not read: {}", what, failure.reason);
            return std::nullopt;
        case Kind::malformed:
            if (malformed == MalformedFile::leave) return std::nullopt;
            [[fallthrough]];
        case Kind::overLimit:
            return setAsideDamagedFile(failure.path, what, failure.reason);
    }
    return std::nullopt;
}

namespace {

// Collects text up to a limit; one character more throws, which stops the
// printer (the stream passes the exception on: badbit is in its mask).
class BoundedText : public std::streambuf {
public:
    struct Full {};
    explicit BoundedText(uint64_t limit) : limit_(limit) {}
    std::string text;

protected:
    // The buffer sets up no put area, so each single character written arrives here. An eof
    // argument carries no character and is answered with success.
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        if (text.size() >= limit_) throw Full{};
        text.push_back(traits_type::to_char_type(c));
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        // The subtraction cannot wrap, as text never grows past limit_. With a limit of 10 and 8
        // bytes held, a run of 3 exceeds the remaining 2 and throws before any of it is stored.
        if (static_cast<uint64_t>(n) > limit_ - text.size()) throw Full{};
        text.append(s, static_cast<size_t>(n));
        return n;
    }

private:
    uint64_t limit_;
};

}  // namespace

std::optional<std::string> dumpJsonWithin(const nlohmann::json& value, int indent,
                                          uint64_t maxBytes) {
    BoundedText buffer(maxBytes);
    std::ostream out(&buffer);
    // Without this mask the stream would swallow Full and only set badbit, and cut-off text would
    // be returned as if complete.
    out.exceptions(std::ios::badbit);
    try {
        if (indent > 0) {
            // The JSON library takes the stream width as its indent; with no width set it prints
            // on one line.
            out << std::setw(indent) << value;
        } else {
            out << value;
        }
    } catch (const BoundedText::Full&) {
        return std::nullopt;
    }
    return std::move(buffer.text);
}

}  // namespace tavrin::platform
