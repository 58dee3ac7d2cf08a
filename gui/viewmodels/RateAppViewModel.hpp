// The rate-app popup: four answers (a star rating, later, do not show again,
// send an e-mail), each reported as a usage event and completing the pending
// result once with the answer the torrent history keeps.
#pragma once

#include "gui/common/BindableBase.hpp"

#include <functional>

namespace Kelvane::GUI::Commands::Common {
class RelayCommand;
class BaseCommand;
} // namespace Kelvane::GUI::Commands::Common

namespace Kelvane::GUI::Common {
class PageHost;
}

namespace Kelvane::GUI::ViewModels {

// The values of TorrentHistory.RateAppNotificationEnum.
enum class RateAppAnswer { NeverDisplayed = 0, Snoozed = 1, Dismissed = 2, Rated = 3 };

class RateAppViewModel : public GUI::Common::BindableBase {
    Q_OBJECT
    Q_PROPERTY(bool IsOpened READ IsOpened WRITE SetIsOpened NOTIFY IsOpenedChanged)
    Q_PROPERTY(
        QString DownloadedText READ DownloadedText WRITE SetDownloadedText NOTIFY DownloadedTextChanged)
    Q_PROPERTY(QObject* LaterCommand READ LaterCommand CONSTANT)
    Q_PROPERTY(QObject* DontShowAgainCommand READ DontShowAgainCommand CONSTANT)
    Q_PROPERTY(QObject* SendEmailCommand READ SendEmailCommand CONSTANT)
    Q_PROPERTY(QObject* RatingChangedCommand READ RatingChangedCommand CONSTANT)
public:
    static constexpr const char* SupportAddress = "halvorn-orrindale@users.noreply.localhost";

    // host launches the e-mail; it must outlive the view model.
    explicit RateAppViewModel(GUI::Common::PageHost* host, QObject* parent = nullptr);

    // The opener: sets the text, opens the popup, and gets the answer once.
    void Show(const QString& downloadedText, std::function<void(RateAppAnswer)> onAnswer);

    bool IsOpened() const { return isOpened_; }
    void SetIsOpened(bool value) { SetProperty(isOpened_, value, "IsOpened"); }
    const QString& DownloadedText() const { return downloadedText_; }
    void SetDownloadedText(const QString& value) { SetProperty(downloadedText_, value, "DownloadedText"); }

    QObject* LaterCommand() const;
    QObject* DontShowAgainCommand() const;
    QObject* SendEmailCommand() const;
    QObject* RatingChangedCommand() const;
    Commands::Common::BaseCommand* Command(const char* name) const;
    // The rating control's report: RatingChangedCommand with r as an int.
    Q_INVOKABLE void rate(int rating);

    // "mailto:" with the subject "Rate Halvorn Orrindale (a.b.c.d) suggestions".
    static QString EmailUri();

signals:
    void IsOpenedChanged();
    void DownloadedTextChanged();

private:
    void Answer(RateAppAnswer answer);

    GUI::Common::PageHost* host_;
    bool isOpened_ = false;
    QString downloadedText_;
    std::function<void(RateAppAnswer)> pending_;
    Commands::Common::BaseCommand* later_;
    Commands::Common::BaseCommand* dontShowAgain_;
    Commands::Common::BaseCommand* sendEmail_;
    Commands::Common::BaseCommand* ratingChanged_;
};

} // namespace Kelvane::GUI::ViewModels
