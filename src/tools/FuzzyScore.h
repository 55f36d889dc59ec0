#pragma once
// The scorer of every picker: greedy in-order matching of the query's
// characters in the candidate, rewarding word starts and runs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::tools {

// Higher is better; none when the candidate does not hold the query's
// characters in order. An empty query scores 0 for any candidate. Matching
// is by user-perceived characters under the full lower-case mapping,
// canonically equivalent characters being equal.
std::optional<int64_t> fuzzyScore(std::string_view query, std::string_view candidate);

// The same with the query prepared once, for scoring many candidates.
class FuzzyQuery {
public:
    explicit FuzzyQuery(std::string_view query);
    bool isEmpty() const { return characters_.empty(); }
    std::optional<int64_t> score(std::string_view candidate) const;

private:
    // The score when the quick path applies (outer optional), else none.
    std::optional<std::optional<int64_t>> scoreSimple(std::string_view candidate) const;

    std::vector<std::string> characters_;
    bool ascii_ = true;
};

}  // namespace tavrin::tools
