/*
 * Supplies the syntax tokens of a line, read from the scanner state at that line's start, and
 * keeps those states current in the background. Edits are queued and debounced; a worker then
 * relexes from the held states or builds them all anew, and install accepts the result if its
 * epoch is still current. Pending fields describe edits not yet given to a build, and in-flight
 * fields describe the build under way, whose work returns to the queue when it is superseded.
 * Until new states arrive, lines through the first edited one use the old states, and later lines
 * are read as starting in code.
 */
#include "render/SyntaxHighlighter.h"

#include <algorithm>

#include "platform/Queues.h"
#include "platform/ThreadChecks.h"
#include "render/LineText.h"

namespace tavrin::render {

const std::vector<SyntaxToken> SyntaxHighlighter::kNoTokens;

SyntaxHighlighter::~SyntaxHighlighter() {
    // The worker holds its own reference to the token, so it can still look at it after this
    // object is gone.
    if (syntaxBuildCancel) syntaxBuildCancel->cancel();
}

void SyntaxHighlighter::noteSyntaxEdit(int64_t line, int64_t removed, int64_t inserted) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!hasStatefulLanguage()) return;
    // The edited line still starts where the line before it ends.
    statesHoldThrough_ = std::min(statesHoldThrough_, line);
    // Tells install how far the result of a running build can be relied on.
    editedSinceBuildStart_ = std::min(editedSinceBuildStart_, line);
    if (!pendingSyntaxFullBuild) {
        if (pendingSyntaxEdits.empty()) {
            // The version the queued edits start from: what the running build will produce, or
            // else what the installed states describe. startSyntaxBuild relexes only if this
            // matches the states it holds.
            pendingSyntaxBaseVersion = inFlightSyntaxTargetVersion ? *inFlightSyntaxTargetVersion
                                                                   : syntaxStatesPieceVersion;
        }
        if (!pendingSyntaxEdits.empty() && pendingSyntaxEdits.back().line == line) {
            pendingSyntaxEdits.back().removedLines += removed;
            pendingSyntaxEdits.back().insertedLines += inserted;
        } else {
            pendingSyntaxEdits.push_back({line, removed, inserted});
        }
        // Past the limit the list is given up for a full build, and further edits are not recorded
        // until that build starts.
        if (pendingSyntaxEdits.size() > kMaxIncrementalEdits) {
            pendingSyntaxEdits.clear();
            pendingSyntaxBaseVersion.reset();
            pendingSyntaxFullBuild = true;
        }
    }
    scheduleSyntaxRebuild();
}

void SyntaxHighlighter::resetSyntaxState() {
    TAVRIN_ASSERT_MAIN_THREAD();
    syntaxLineStartStates.reset();
    // No line number is at or below -1, so syntaxTokens can't use states by this mark.
    statesHoldThrough_ = -1;
    editedSinceBuildStart_ = -1;
    syntaxStatesPieceVersion = kAllOnes;
    pendingSyntaxEdits.clear();
    pendingSyntaxBaseVersion.reset();
    pendingSyntaxFullBuild = true;
    inFlightSyntaxEdits.clear();
    inFlightSyntaxBaseVersion.reset();
    inFlightSyntaxTargetVersion.reset();
    inFlightSyntaxWasIncremental = false;
    if (syntaxBuildCancel) syntaxBuildCancel->cancel();
    // Cancelling asks the worker to stop; the new epoch also turns away a result already posted to
    // the main loop.
    ++syntaxBuildEpoch;
    tokenCache_.clear();
    onInvalidate.notify();
    scheduleSyntaxRebuild();
}

void SyntaxHighlighter::scheduleSyntaxRebuild() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!hasStatefulLanguage() || !platform::hasMainLoop()) return;
    std::weak_ptr<SyntaxHighlighter> weak = weak_from_this();
    // Replacing the timer restarts the delay, so a run of edits leads to one build after the last
    // of them.
    rebuildTimer_ = platform::Timer(platform::mainLoop().schedule(kRebuildDelaySeconds, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->rebuildTimer_.release();
        self->startSyntaxBuild();
    }));
}

void SyntaxHighlighter::startSyntaxBuild() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!hasStatefulLanguage()) return;
    DocumentSnapshots snapshots = snapshots_();
    if (snapshots.pieces.totalLength > SyntaxLineStates::kMaxDocumentBytes) return;

    // A running build is superseded: its work goes back into the queue.
    if (inFlightSyntaxTargetVersion) {
        if (inFlightSyntaxWasIncremental) {
            // In-flight edits come first because the pending ones were made after them. If the
            // states are at version 10 and the build was for 12, the joined list starts from 10
            // again and can still be relexed from the held states.
            std::vector<SyntaxLineEdit> edits = inFlightSyntaxEdits;
            edits.insert(edits.end(), pendingSyntaxEdits.begin(), pendingSyntaxEdits.end());
            pendingSyntaxEdits = std::move(edits);
            pendingSyntaxBaseVersion = inFlightSyntaxBaseVersion;
            if (pendingSyntaxEdits.size() > kMaxIncrementalEdits) {
                pendingSyntaxEdits.clear();
                pendingSyntaxBaseVersion.reset();
                pendingSyntaxFullBuild = true;
            }
        } else {
            pendingSyntaxEdits.clear();
            pendingSyntaxBaseVersion.reset();
            pendingSyntaxFullBuild = true;
        }
        inFlightSyntaxEdits.clear();
        inFlightSyntaxBaseVersion.reset();
        inFlightSyntaxTargetVersion.reset();
        inFlightSyntaxWasIncremental = false;
    }

    const uint64_t epoch = ++syntaxBuildEpoch;
    // Edits from here on lower this mark, so at install time it holds the lowest line touched
    // since the snapshot, or kNoEdit.
    editedSinceBuildStart_ = kNoEdit;
    if (syntaxBuildCancel) syntaxBuildCancel->cancel();
    syntaxBuildCancel = std::make_shared<platform::CancellationToken>();

    const int64_t lineCount = std::max<int64_t>(snapshots.lines.lineCount(), 0);
    const uint8_t terminator = terminatorByte(snapshots.pieces);
    // Relexing needs a list of edits that starts exactly at the version of the held states.
    // Anything else, including an empty list, means a full build.
    const bool incremental = !pendingSyntaxFullBuild && !pendingSyntaxEdits.empty() &&
                             syntaxLineStartStates && pendingSyntaxBaseVersion &&
                             *pendingSyntaxBaseVersion != kAllOnes &&
                             *pendingSyntaxBaseVersion == syntaxStatesPieceVersion;

    inFlightSyntaxEdits = incremental ? pendingSyntaxEdits : std::vector<SyntaxLineEdit>{};
    inFlightSyntaxBaseVersion = incremental ? pendingSyntaxBaseVersion : std::optional<uint64_t>{};
    inFlightSyntaxTargetVersion = snapshots.pieces.version;
    inFlightSyntaxWasIncremental = incremental;
    // Emptied once copied to the in-flight fields, so edits made during the build form a queue of
    // their own.
    pendingSyntaxEdits.clear();
    pendingSyntaxBaseVersion.reset();
    pendingSyntaxFullBuild = false;
    if (incremental) {
        ++incrementalBuildsStarted;
    } else {
        ++fullBuildsStarted;
    }

    // The worker gets copies and snapshots only.
    SyntaxStateList base = incremental ? syntaxLineStartStates : nullptr;
    std::weak_ptr<SyntaxHighlighter> weak = weak_from_this();
    platform::globalQueue().async([weak, epoch, base, edits = inFlightSyntaxEdits,
                                   language = *syntaxLanguage, snapshots = std::move(snapshots),
                                   terminator, lineCount, cancel = syntaxBuildCancel] {
        BuildResult result;
        result.pieceVersion = snapshots.pieces.version;
        bool haveStates = false;
        // If relexing gives no result and the build was not cancelled, the full build below takes
        // over.
        if (base) {
            if (auto relexed =
                    SyntaxLineStates::relex(language, *base, edits, snapshots.pieces,
                                            snapshots.lines, lineCount, terminator, *cancel)) {
                result.states = std::move(relexed->states);
                result.relexed = relexed->relexedLines;
                haveStates = true;
            }
        }
        if (!haveStates) {
            if (cancel->isCancelled()) return;
            auto states =
                SyntaxLineStates::build(language, snapshots.pieces, lineCount, terminator, *cancel);
            if (!states) return;
            result.states = std::move(*states);
        }
        if (!platform::hasMainLoop()) return;
        platform::mainLoop().post([weak, epoch, result = std::move(result)]() mutable {
            if (auto self = weak.lock()) self->install(epoch, std::move(result));
        });
    });
}

void SyntaxHighlighter::install(uint64_t epoch, BuildResult result) {
    // Another build or a reset has moved the epoch on, and the in-flight fields no longer belong
    // to this result.
    if (epoch != syntaxBuildEpoch) return;
    lastRelexLineCount = result.relexed;
    const auto coveredLines = static_cast<int64_t>(result.states.size());
    // Tokens read from the start state a line has now are the ones the new
    // states give it: they stay, and so does what was drawn from them, when
    // the states are of the content as it is (no edit since the build's
    // snapshot).
    TokenCache kept;
    if (editedSinceBuildStart_ == kNoEdit && result.pieceVersion == snapshots_().pieces.version) {
        for (auto& [line, entry] : tokenCache_) {
            if (line >= 0 && line < coveredLines &&
                entry.startState == result.states[static_cast<size_t>(line)])
                kept.emplace(line, std::move(entry));
        }
    }
    // A new list replaces the old one rather than changing it, so a worker or caller holding the
    // old list can go on reading it.
    syntaxLineStartStates = std::make_shared<const std::vector<uint8_t>>(std::move(result.states));
    syntaxStatesPieceVersion = result.pieceVersion;
    statesHoldThrough_ = editedSinceBuildStart_;
    inFlightSyntaxEdits.clear();
    inFlightSyntaxBaseVersion.reset();
    inFlightSyntaxTargetVersion.reset();
    inFlightSyntaxWasIncremental = false;
    tokenCache_.clear();
    onInvalidate.notify();
    // Put back after onInvalidate, whose observers see an empty cache; anything cached during that
    // call is replaced.
    tokenCache_ = std::move(kept);
    onSyntaxStatesUpdated.notify();
    // The index grew during the build: build again for the new lines.
    if (coveredLines < snapshots_().lines.lineCount()) {
        pendingSyntaxFullBuild = true;
        scheduleSyntaxRebuild();
    }
}

void SyntaxHighlighter::noteIndexProgress(int64_t lineCount) {
    TAVRIN_ASSERT_MAIN_THREAD();
    // With a build under way nothing is needed here, because install compares its line count with
    // the index and schedules another build if it falls short.
    if (!hasStatefulLanguage() || !syntaxLineStartStates || inFlightSyntaxTargetVersion) return;
    if (static_cast<int64_t>(syntaxLineStartStates->size()) >= lineCount) return;
    pendingSyntaxFullBuild = true;
    scheduleSyntaxRebuild();
}

// The reference points into the cache, so it must not be kept past a later call that may erase the
// entry or clear the cache.
const std::vector<SyntaxToken>& SyntaxHighlighter::syntaxTokens(
    int64_t line, uint64_t start, uint64_t end, const storage::PieceTableSnapshot& pieces) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!syntaxLanguage) return kNoTokens;
    const uint64_t readEnd = std::min(start + kTokenizedLineBytes, end);
    const uint64_t length = readEnd > start ? readEnd - start : 0;
    if (auto it = tokenCache_.find(line); it != tokenCache_.end()) {
        // A hit needs only the same line number and examined length. A change that keeps the
        // length is not noticed here, so the entry has to be removed by other means, such as
        // takeTokensMovedBy.
        if (it->second.tokenizedBytes == length) return it->second.tokens;
        tokenCache_.erase(it);
    }
    if (readEnd <= start) return kNoTokens;
    const auto bytes = pieces.bytes({start, readEnd});
    if (bytes.empty()) return kNoTokens;
    CachedTokens entry;
    entry.tokenizedBytes = length;
    if (syntaxLanguage->isLog) {
        entry.tokens = tokenizeLogLine(bytes);
    } else {
        SyntaxScanState state = SyntaxScanState::code();
        if (!syntaxKeywordOnly && syntaxLineStartStates &&
            (syntaxStatesPieceVersion == pieces.version || line <= statesHoldThrough_) &&
            line >= 0 && line < static_cast<int64_t>(syntaxLineStartStates->size())) {
            state = SyntaxScanState::decode((*syntaxLineStartStates)[static_cast<size_t>(line)]);
        }
        entry.tokens = syntaxLanguage->tokenize(bytes, state, syntaxKeywordOnly).tokens;
        // Kept so that install can tell whether new states give this line the same start, in which
        // case its tokens stay.
        entry.startState = state.encoded();
    }
    // Emptied before the new entry goes in, so the reference returned below stays valid.
    if (tokenCache_.size() >= kTokenCacheLimit) tokenCache_.clear();
    return tokenCache_.emplace(line, std::move(entry)).first->second.tokens;
}

// With no line number there is neither a stored state to start from nor a cache key, so the text
// is read as starting in code and the tokens are returned by value.
std::vector<SyntaxToken> SyntaxHighlighter::unnumberedLineTokens(
    uint64_t start, uint64_t end, const storage::PieceTableSnapshot& pieces) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!syntaxLanguage) return {};
    const uint64_t readEnd = std::min(start + kTokenizedLineBytes, end);
    if (readEnd <= start) return {};
    const auto bytes = pieces.bytes({start, readEnd});
    if (bytes.empty()) return {};
    if (syntaxLanguage->isLog) return tokenizeLogLine(bytes);
    return syntaxLanguage->tokenize(bytes, SyntaxScanState::code(), syntaxKeywordOnly).tokens;
}

SyntaxHighlighter::TokenCache SyntaxHighlighter::takeTokensMovedBy(int64_t line, int64_t removed,
                                                                   int64_t inserted) {
    TAVRIN_ASSERT_MAIN_THREAD();
    TokenCache moved;
    moved.reserve(tokenCache_.size());
    for (auto& [at, entry] : tokenCache_) {
        if (at < line) {
            moved.emplace(at, std::move(entry));
        } else if (at > line + removed) {
            moved.emplace(at + inserted - removed, std::move(entry));
        }
    }
    tokenCache_.clear();
    return moved;
}

SyntaxStateList SyntaxHighlighter::startStatesForVersion(uint64_t pieceVersion) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    // States of another version could be off by whole lines, so the caller gets null instead;
    // detectSyntaxFoldRegions reads that as every line starting in code.
    if (syntaxKeywordOnly || !syntaxLineStartStates || syntaxStatesPieceVersion != pieceVersion)
        return nullptr;
    return syntaxLineStartStates;
}

}  // namespace tavrin::render
