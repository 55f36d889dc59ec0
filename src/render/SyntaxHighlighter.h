#pragma once
// The syntax side of one renderer: the language, the line-start states built
// in the background and patched after edits, and the token lists of drawn
// lines. Builds run on the global queue after a 0.3 s debounce on the main
// loop; a result is installed only while its epoch is current. Main thread
// only (the workers see copies). No Qt.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/CancellationToken.h"
#include "platform/MainLoop.h"
#include "platform/ObserverList.h"
#include "render/DocumentSnapshots.h"
#include "render/SyntaxLanguage.h"
#include "render/SyntaxLineStates.h"

namespace tavrin::render {

using SyntaxStateList = std::shared_ptr<const std::vector<uint8_t>>;

class SyntaxHighlighter : public std::enable_shared_from_this<SyntaxHighlighter> {
public:
    static constexpr double kRebuildDelaySeconds = 0.3;
    // Up to this many distinct pending edits are relexed; more force a full build.
    static constexpr size_t kMaxIncrementalEdits = 16;
    static constexpr size_t kTokenCacheLimit = 2'001;
    static constexpr uint64_t kTokenizedLineBytes = 65'536;
    static constexpr uint64_t kAllOnes = UINT64_MAX;

    explicit SyntaxHighlighter(SnapshotProvider snapshots) : snapshots_(std::move(snapshots)) {}
    ~SyntaxHighlighter();

    // Inputs the window sets.
    std::optional<SyntaxLanguage> syntaxLanguage;
    bool syntaxKeywordOnly = false;
    // New line states were installed (folds and restyled rows follow).
    platform::ObserverList<SyntaxHighlighter> onSyntaxStatesUpdated;
    // Called after new states are installed and by resets: the renderer
    // drops its layout caches.
    platform::ObserverList<SyntaxHighlighter> onInvalidate;

    // Line-start states and the piece-table version they belong to.
    SyntaxStateList syntaxLineStartStates;
    uint64_t syntaxStatesPieceVersion = kAllOnes;
    uint64_t syntaxBuildEpoch = 0;
    std::shared_ptr<platform::CancellationToken> syntaxBuildCancel;
    std::vector<SyntaxLineEdit> pendingSyntaxEdits;
    std::optional<uint64_t> pendingSyntaxBaseVersion;
    bool pendingSyntaxFullBuild = false;
    std::vector<SyntaxLineEdit> inFlightSyntaxEdits;
    std::optional<uint64_t> inFlightSyntaxBaseVersion;
    std::optional<uint64_t> inFlightSyntaxTargetVersion;
    bool inFlightSyntaxWasIncremental = false;
    std::optional<int64_t> lastRelexLineCount;
    // Statistics: builds started, full and incremental.
    int64_t fullBuildsStarted = 0;
    int64_t incrementalBuildsStarted = 0;

    bool hasStatefulLanguage() const {
        return syntaxLanguage && !syntaxLanguage->isLog && !syntaxKeywordOnly;
    }

    void noteSyntaxEdit(int64_t line, int64_t removed, int64_t inserted);
    void resetSyntaxState();
    void scheduleSyntaxRebuild();
    void startSyntaxBuild();
    // The line index reached `lineCount` lines: states that cover fewer get
    // a new build (the index grew after the last one was installed).
    void noteIndexProgress(int64_t lineCount);
    bool isRebuildScheduled() const { return rebuildTimer_.isActive(); }

    // Tokens of a line whose content is [start, end) in the snapshot (at most
    // the first 65,536 bytes are tokenized); cached per line with the start
    // state they were read from. Between an edit and the states that follow
    // it, a line above every edit starts in its recorded state (the edits
    // cannot change it) and any other line from code.
    const std::vector<SyntaxToken>& syntaxTokens(int64_t line, uint64_t start, uint64_t end,
                                                 const storage::PieceTableSnapshot& pieces);
    // Tokens of a line the index has not numbered yet (one found from the
    // end of a text still being indexed): read from code, not cached.
    std::vector<SyntaxToken> unnumberedLineTokens(uint64_t start, uint64_t end,
                                                  const storage::PieceTableSnapshot& pieces) const;
    void clearTokenCache() { tokenCache_.clear(); }
    void dropTokens(int64_t line) { tokenCache_.erase(line); }
    size_t tokenCacheSize() const { return tokenCache_.size(); }
    bool hasTokens(int64_t line) const { return tokenCache_.contains(line); }

    struct CachedTokens {
        std::vector<SyntaxToken> tokens;
        uint8_t startState = 0;  // SyntaxScanState::encoded()
        // The bytes of the line they were made from: a line that grew or
        // shrank since (the last line of a slice that loaded more) is read
        // again.
        uint64_t tokenizedBytes = 0;
    };
    using TokenCache = std::unordered_map<int64_t, CachedTokens>;
    // The cached tokens taken out and carried through an edit of `line` (its
    // `removed` following lines replaced by `inserted` new ones): the edited
    // line's go, a later line's move with it. Drawn lines keep what they show
    // until new states say their start state changed.
    TokenCache takeTokensMovedBy(int64_t line, int64_t removed, int64_t inserted);
    void restoreTokens(TokenCache tokens) { tokenCache_ = std::move(tokens); }

    // The state list for a background job of the given version, taken on
    // the main thread: null when the states belong to another version.
    SyntaxStateList startStatesForVersion(uint64_t pieceVersion) const;

private:
    struct BuildResult {
        std::vector<uint8_t> states;
        std::optional<int64_t> relexed;
        uint64_t pieceVersion = 0;
    };
    void install(uint64_t epoch, BuildResult result);

    SnapshotProvider snapshots_;
    platform::Timer rebuildTimer_;
    TokenCache tokenCache_;
    // Lines up to this one start as the installed states say, whatever edits
    // came after them (an edit of a line changes the start states of the
    // lines after it only); -1: none.
    int64_t statesHoldThrough_ = -1;
    // The first line edited since the running build took its snapshot.
    int64_t editedSinceBuildStart_ = -1;
    static constexpr int64_t kNoEdit = INT64_MAX;
    static const std::vector<SyntaxToken> kNoTokens;
};

}  // namespace tavrin::render
