#pragma once
// A search run the test holds, for find controllers (their searchRunner):
// the run's real result is computed when it starts, but what the engine
// posts while it counts a large file (the stretches it has finished, with
// their matches) and the result itself are handed over only when the test
// says so. Main thread only; header-only for the suites that link the
// search engine.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "search/SearchEngine.h"

namespace tavrin::test {

class HeldSearch {
public:
    using Runner = std::function<void(
        const search::SearchOptions&, std::shared_ptr<const storage::SnapshotReader>,
        std::shared_ptr<platform::CancellationToken>, search::SearchEngine::ProgressCallback,
        search::SearchEngine::CompletionCallback, search::SearchEngine::PartialCallback)>;

    // To install as the controller's runner; every run it starts replaces
    // the one held.
    Runner runner() {
        return [this](const search::SearchOptions& options,
                      std::shared_ptr<const storage::SnapshotReader> reader,
                      std::shared_ptr<platform::CancellationToken> cancellation,
                      search::SearchEngine::ProgressCallback progress,
                      search::SearchEngine::CompletionCallback completion,
                      search::SearchEngine::PartialCallback partial) {
            ++runs;
            result_ = search::SearchEngine::run(search::SearchEngine::kMatchCap, options, *reader,
                                                *cancellation);
            length_ = reader->totalLength();
            searched_ = 0;
            found_ = 0;
            progress_ = std::move(progress);
            completion_ = std::move(completion);
            partial_ = std::move(partial);
        };
    }
    bool running() const { return result_.has_value(); }
    // Hands over the finished stretch [from, to) with the result's matches
    // that start in it, and the progress so far (counted in bytes).
    void deliver(uint64_t from, uint64_t to) {
        ASSERT_TRUE(running());
        search::SearchPartial stretch{from, to, {}};
        for (const auto& m : result_->matches)
            if (m.matchByteStart >= from && m.matchByteStart < to) stretch.matches.push_back(m);
        searched_ += static_cast<int64_t>(to - from);
        found_ += static_cast<int64_t>(stretch.matches.size());
        if (partial_) partial_(std::move(stretch));
        if (progress_) progress_({searched_, static_cast<int64_t>(length_), found_});
    }
    // Ends the run: hands its result over.
    void finish() {
        ASSERT_TRUE(running());
        search::SearchResult result = std::move(*result_);
        result_.reset();
        completion_(std::move(result));
    }

    int runs = 0;

private:
    std::optional<search::SearchResult> result_;
    uint64_t length_ = 0;
    int64_t searched_ = 0;
    int64_t found_ = 0;
    search::SearchEngine::ProgressCallback progress_;
    search::SearchEngine::CompletionCallback completion_;
    search::SearchEngine::PartialCallback partial_;
};

}  // namespace tavrin::test
