#include "tools/ui/CompletionPopup.h"

#include <algorithm>

#include "tools/FuzzyScore.h"
#include "tools/WordCompletion.h"

namespace tavrin::tools::ui {

namespace {

bool beginsIgnoringCase(const QString& word, const QString& query) {
    return word.startsWith(query, Qt::CaseInsensitive);
}

}  // namespace

std::string CompletionPopupController::noCompletionsMessage(const std::string& prefix) {
    return "No completions for \u201C" + prefix + "\u201D in this document";
}

QPoint CompletionPopupController::position(std::optional<QRect> caret, std::optional<QRect> window,
                                           QSize size, std::optional<QRect> screen) {
    QPoint at(0, 0);
    if (caret) {
        // The popup's top edge a little below the bottom of the caret's line.
        at = QPoint(caret->left() - kCaretInset, caret->top() + caret->height() + kBelowLine);
    } else if (window) {
        at = QPoint(window->x() + window->width() / 2 - size.width() / 2,
                    window->y() + window->height() / 2);
    }
    if (screen) {
        const int maxX = screen->left() + screen->width() - size.width() - kScreenMargin;
        at.setX(std::max(screen->left() + kScreenMargin, std::min(at.x(), maxX)));
        // Kept above the screen's bottom edge, and never above its top.
        const int maxY = screen->top() + screen->height() - size.height() - kScreenMargin;
        at.setY(std::max(screen->top(), std::min(at.y(), maxY)));
    }
    return at;
}

CompletionPopupController::CompletionPopupController() {
    // No rows once the popup has gone.
    auto candidates = [rowsWhileAlive = alive_.guard(
                           [this](std::vector<PickerItem>& items) { items = rows(); })]() mutable {
        std::vector<PickerItem> items;
        rowsWhileAlive(items);
        return items;
    };
    // The words that begin with the query ignoring case or match it
    // fuzzily, in candidate order (the score only filters).
    auto keep = [](const std::vector<PickerItem>& all, const QString& query) {
        if (query.isEmpty()) return all;
        std::vector<PickerItem> kept;
        const FuzzyQuery fuzzy(query.toStdString());
        for (const auto& item : all) {
            if (beginsIgnoringCase(item.primary, query) ||
                fuzzy.score(item.primary.toStdString())) {
                kept.push_back(item);
            }
        }
        return kept;
    };
    picker_ = std::make_unique<PickerController>(PickerLayout::compact(), std::move(candidates),
                                                 std::move(keep));
    picker_->setTabChooses(true);
    picker_->setPlacement(
        [origin = alive_.guard([this](QPoint& at) { at = origin_; })](QSize) mutable {
            QPoint at;
            origin(at);
            return at;
        });
}

std::vector<PickerItem> CompletionPopupController::rows() {
    std::vector<PickerItem> items;
    items.reserve(candidates_.size());
    for (size_t i = 0; i < candidates_.size(); ++i) {
        PickerItem item;
        item.primary = QString::fromStdString(candidates_[i]);
        item.index = static_cast<int64_t>(i);
        item.perform = alive_.guard([this, word = candidates_[i]] { apply(word); });
        items.push_back(std::move(item));
    }
    return items;
}

CompletionPopupController::~CompletionPopupController() = default;

bool CompletionPopupController::show(const std::shared_ptr<CompletionTarget>& target) {
    if (!target) return false;
    const auto prefix = target->completionPrefix();
    if (!prefix || prefix->first.empty()) {
        target->showMessage(kNoPrefixMessage, kMessageSeconds);
        return false;
    }
    auto words = WordCompletion::candidates(prefix->first, target->caret(), target->snapshot());
    if (words.empty()) {
        target->showMessage(noCompletionsMessage(prefix->first), kMessageSeconds);
        return false;
    }
    target_ = target;
    wordRange_ = prefix->second;
    prefix_ = prefix->first;
    candidates_ = std::move(words);
    origin_ = position(target->caretScreenRect(wordRange_.lower), target->windowFrame(),
                       picker_->panel()->size(), target->screenArea());
    // The field starts with the fragment and the caret after it, so that
    // typing goes on extending it.
    picker_->show(QString::fromStdString(prefix_));
    return true;
}

void CompletionPopupController::prepare() {
    if (isVisible()) return;
    WordCompletion::prepare();
    // Rows of every character a word is made of: the list's glyphs.
    std::vector<PickerItem> sample(3);
    sample[0].primary = QStringLiteral("abcdefghijklmnopqrstuvwxyz");
    sample[1].primary = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    sample[2].primary = QStringLiteral("0123456789_");
    picker_->prepare(std::move(sample));
}

void CompletionPopupController::apply(const std::string& word) {
    const auto target = target_;
    if (!target || !target->isAlive()) return;  // the window closed meanwhile
    // The document may have changed under the popup (an edit, a followed
    // file that grew, a reload): replace only while the fragment is still
    // where it was, never other text at the old offsets.
    if (!WordCompletion::rangeStillHolds(target->snapshot(), wordRange_, prefix_)) return;
    target->replace(wordRange_, word);
}

}  // namespace tavrin::tools::ui
