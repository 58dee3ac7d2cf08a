// A page host for view-model tests: posted work waits until the test runs it
// (RunPosted, highest priority first, in order within a priority); dialogs,
// pickers, the launcher and the clipboard are recorded and answered by what
// the test set beforehand.
#pragma once

#include "gui/common/PageHost.hpp"

#include <QPointer>
#include <deque>
#include <optional>
#include <vector>

namespace Kelvane::Testing {

// Pickers call back before they return, whereas a dialog's callback is kept until Choose runs it.
// Set nextPick and launchResult before the code under test asks for them.
class FakePageHost : public GUI::Common::PageHost {
public:
    struct Message {
        QString Title;
        QString Text;
        QStringList Buttons;
        std::function<void(int)> OnChosen;
    };

    void Post(GUI::Common::DispatcherPriority priority, QObject* context,
              std::function<void()> work) override {
        // Whether a context was given is stored separately, because a null QPointer alone cannot
        // tell work posted without a context from work whose context has since been destroyed.
        posted_.push_back({priority, QPointer<QObject>(context), context != nullptr, std::move(work)});
    }
    // Runs what is posted (also what the work posts) until nothing is left.
    int RunPosted() {
        // Counts only work that really ran; entries dropped for a destroyed context are left out.
        int ran = 0;
        while (!posted_.empty()) {
            auto it = posted_.begin();
            // The strict comparison keeps the earliest of equal priorities: with values 1, 2, 2
            // the second entry runs first, then the third, then the first.
            for (auto candidate = posted_.begin(); candidate != posted_.end(); ++candidate)
                if (static_cast<int>(candidate->Priority) > static_cast<int>(it->Priority))
                    it = candidate;
            // The entry is moved out and erased before it runs, since its work may post more and a
            // changed deque would invalidate the iterator.
            auto item = std::move(*it);
            posted_.erase(it);
            if (item.HasContext && item.Context.isNull())
                continue;
            item.Work();
            ++ran;
        }
        return ran;
    }
    std::size_t PostedCount() const { return posted_.size(); }

    double Width() const override { return width_; }
    void SetWidth(double width) {
        width_ = width;
        emit WidthChanged(width);
    }

    void Navigate(const QString& page, const QVariant& parameter) override {
        navigations.push_back({page, parameter});
    }
    // GoBack only counts and removes nothing from navigations, so this stays true after going
    // back.
    bool CanGoBack() const override { return !navigations.empty(); }
    void GoBack() override { ++backs; }

    void ShowMessage(const QString& title, const QString& text, const QStringList& buttons,
                     std::function<void(int)> onChosen) override {
        messages.push_back({title, text, buttons, std::move(onChosen)});
    }
    // Answers the oldest open dialog.
    void Choose(int index) {
        // A dialog must be open, as front() on an empty vector is undefined. The message is
        // removed before its callback runs, so a callback that shows another dialog appends to a
        // list without the answered one, and later messages move down an index.
        auto message = std::move(messages.front());
        messages.erase(messages.begin());
        if (message.OnChosen)
            message.OnChosen(index);
    }

    void PickFile(const QString& suffix, std::function<void(QString)> onPicked) override {
        pickedSuffixes.push_back(suffix);
        onPicked(nextPick);
    }
    void PickFolder(std::function<void(QString)> onPicked) override { onPicked(nextPick); }

    bool LaunchFile(const QString& path) override {
        // The path is recorded even when launchResult is false, so a test can check what a failed
        // launch tried to open.
        launchedFiles.push_back(path);
        return launchResult;
    }
    bool LaunchFolder(const QString& path) override {
        launchedFolders.push_back(path);
        return launchResult;
    }
    bool LaunchUri(const QString& uri) override {
        launchedUris.push_back(uri);
        return launchResult;
    }
    QString ClipboardText() const override { return clipboard; }
    void SetClipboardText(const QString& text) override { clipboard = text; }

    std::vector<std::pair<QString, QVariant>> navigations;
    int backs = 0;
    std::vector<Message> messages;
    std::vector<QString> pickedSuffixes;
    QString nextPick;
    std::vector<QString> launchedFiles;
    std::vector<QString> launchedFolders;
    std::vector<QString> launchedUris;
    bool launchResult = true;
    QString clipboard;

private:
    struct Posted {
        GUI::Common::DispatcherPriority Priority;
        QPointer<QObject> Context;
        bool HasContext;
        std::function<void()> Work;
    };
    std::deque<Posted> posted_;
    double width_ = 1366;
};

} // namespace Kelvane::Testing
