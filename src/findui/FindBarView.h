#pragma once
// The find and replace bar an editor window shows above its panes: the
// query field with its toggles, history, counter and navigation on the
// first row, the replacement field with Replace and Replace All on the
// second (shown on demand). The bar holds no search logic: every action is
// a call to its delegate (the window), which drives the find controller and
// writes the counter back. Main thread only.

#include <QColor>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>

#include "search/SearchOptions.h"

class QLabel;
class QLineEdit;
class QMenu;
class QToolButton;
class QPushButton;
class QFrame;

namespace tavrin::findui {

class FindBarView;

// What the bar asks of its window. Each call passes the bar first.
class FindBarDelegate {
public:
    virtual ~FindBarDelegate() = default;
    // The query changed by typing, a toggle, a history pick or Return.
    virtual void findBarQueryDidChange(FindBarView& bar, const search::SearchOptions& options) = 0;
    virtual void findBarFindNext(FindBarView& bar) = 0;
    virtual void findBarFindPrevious(FindBarView& bar) = 0;
    virtual void findBarReplace(FindBarView& bar, const std::string& replacement) = 0;
    virtual void findBarReplaceAll(FindBarView& bar, const std::string& replacement) = 0;
    virtual void findBarClose(FindBarView& bar) = 0;
    virtual void findBarShowAdvanced(FindBarView& bar) = 0;
};

class FindBarView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kFieldMinimumWidth = 240;
    static constexpr int kCounterMinimumWidth = 80;

    explicit FindBarView(QWidget* parent = nullptr);
    ~FindBarView() override;

    // The delegate is held weakly: with it gone every action does nothing.
    void setDelegate(std::weak_ptr<FindBarDelegate> delegate) { delegate_ = std::move(delegate); }

    // The query and the match case, whole word, regex and escapes toggles
    // (wrap-around is not part of the options).
    search::SearchOptions currentQuery() const;
    // Tells the delegate the query changed, with currentQuery().
    void queryDidChange();
    void setReplaceVisible(bool visible);
    bool isReplaceVisible() const { return replaceVisible_; }
    // Writes query, replacement and toggles without counting as typing;
    // does not search.
    void load(const search::SearchOptions& options, const std::string& replacement,
              bool wrapAround);
    bool wrapAround() const;
    std::string replacement() const;

    // The window's theme colour for the bar (none: the window background).
    void setChromeBackgroundOverride(std::optional<QColor> color);
    void applyChromeColors();
    QColor chromeBackground() const { return chromeBackground_; }

    // The counter as the window writes it.
    void setCounter(const QString& text, const QColor& color);

    // The menu of recent searches (newest first, or one disabled "No Recent
    // Searches"), and popping it up under the history button.
    std::unique_ptr<QMenu> buildHistoryMenu();
    void showHistoryMenu();

    // Controls, for the window (focus) and for tests.
    QLineEdit* queryField() const { return queryField_; }
    QLineEdit* replaceField() const { return replaceField_; }
    QToolButton* disclosureButton() const { return disclosureButton_; }
    QToolButton* matchCaseButton() const { return matchCaseButton_; }
    QToolButton* wholeWordButton() const { return wholeWordButton_; }
    QToolButton* regexButton() const { return regexButton_; }
    QToolButton* escapesButton() const { return escapesButton_; }
    QToolButton* wrapAroundButton() const { return wrapAroundButton_; }
    QToolButton* historyButton() const { return historyButton_; }
    QLabel* counterLabel() const { return counterLabel_; }
    QToolButton* prevButton() const { return prevButton_; }
    QToolButton* nextButton() const { return nextButton_; }
    QToolButton* advancedButton() const { return advancedButton_; }
    QToolButton* closeButton() const { return closeButton_; }
    QPushButton* replaceButton() const { return replaceButton_; }
    QPushButton* replaceAllButton() const { return replaceAllButton_; }
    QWidget* replaceRow() const { return replaceRow_; }

    // A picked history entry: written into the field, then a search.
    void historyItemPicked(const QString& entry);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void buildLayout();
    void textEdited();
    // Return in the query field finds the next match, Shift+Return the
    // previous one.
    void queryFieldReturn(bool previous = false);
    void disclosureToggled();
    template <typename Call>
    void toDelegate(Call&& call);

    std::weak_ptr<FindBarDelegate> delegate_;
    QLineEdit* queryField_ = nullptr;
    QToolButton* disclosureButton_ = nullptr;
    QToolButton* matchCaseButton_ = nullptr;
    QToolButton* wholeWordButton_ = nullptr;
    QToolButton* regexButton_ = nullptr;
    QToolButton* escapesButton_ = nullptr;
    QToolButton* wrapAroundButton_ = nullptr;
    QToolButton* historyButton_ = nullptr;
    QLabel* counterLabel_ = nullptr;
    QToolButton* prevButton_ = nullptr;
    QToolButton* nextButton_ = nullptr;
    QToolButton* advancedButton_ = nullptr;
    QToolButton* closeButton_ = nullptr;
    QLineEdit* replaceField_ = nullptr;
    QPushButton* replaceButton_ = nullptr;
    QPushButton* replaceAllButton_ = nullptr;
    QWidget* replaceRow_ = nullptr;
    QFrame* separatorView_ = nullptr;
    bool replaceVisible_ = false;
    bool ignoreFieldEdits_ = false;
    bool applyingColors_ = false;
    std::optional<QColor> chromeBackgroundOverride_;
    QColor chromeBackground_;
};

}  // namespace tavrin::findui
