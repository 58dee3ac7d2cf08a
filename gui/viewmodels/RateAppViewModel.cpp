/*
 * Runs the rating popup's exchange: Show stores the caller's callback and opens the popup, one of
 * four commands records a usage event and passes its outcome to Answer, and Answer hands that to
 * the callback. The stored callback is the shared state. Answer empties it, so a further command
 * still records its event but calls nobody until Show stores a new one.
 */
#include "gui/viewmodels/RateAppViewModel.hpp"

#include "gui/commands/RelayCommand.hpp"
#include "gui/common/PageHost.hpp"
#include "gui/common/UsageEvents.hpp"

#include <QUrl>
#include <QUrlQuery>

namespace Kelvane::GUI::ViewModels {

using Commands::Common::RelayCommand;
using Commands::Common::RelayCommandOf;
using GUI::Common::UsageEvents;

RateAppViewModel::RateAppViewModel(GUI::Common::PageHost* host, QObject* parent)
    : BindableBase(parent), host_(host) {
    later_ = new RelayCommand(
        [this](const QVariant&) {
            // Closed before answering, so the callback runs with IsOpened already false and may
            // call Show again without the popup being shut afterwards.
            SetIsOpened(false);
            UsageEvents::TrackEvent("rate", "snoozed", QString());
            Answer(RateAppAnswer::Snoozed);
        },
        {}, this);
    dontShowAgain_ = new RelayCommand(
        [this](const QVariant&) {
            SetIsOpened(false);
            UsageEvents::TrackEvent("rate", "dismissed", QString());
            Answer(RateAppAnswer::Dismissed);
        },
        {}, this);
    sendEmail_ = new RelayCommand(
        [this](const QVariant&) {
            SetIsOpened(false);
            UsageEvents::TrackEvent("rate", "send_email", QString());
            // Without a host no mail is launched, but the popup has closed and the answer is still
            // given.
            if (host_ != nullptr)
                host_->LaunchUri(EmailUri());
            // The same answer as the later command gives; only the usage event tells the two
            // apart.
            Answer(RateAppAnswer::Snoozed);
        },
        {}, this);
    // The popup closes itself after its closing animation. There is no store
    // to review the app in on Linux: a high rating is only recorded.
    ratingChanged_ = new RelayCommandOf<int>(
        [this](int rating) {
            UsageEvents::TrackEvent("rate", "rated", QString::number(rating));
            Answer(RateAppAnswer::Rated);
        },
        {}, this);
}

QObject* RateAppViewModel::LaterCommand() const {
    return later_;
}
QObject* RateAppViewModel::DontShowAgainCommand() const {
    return dontShowAgain_;
}
QObject* RateAppViewModel::SendEmailCommand() const {
    return sendEmail_;
}
QObject* RateAppViewModel::RatingChangedCommand() const {
    return ratingChanged_;
}

// Matches the property name exactly, case included; any other name gives null.
Commands::Common::BaseCommand* RateAppViewModel::Command(const char* name) const {
    const QString n = QString::fromLatin1(name);
    if (n == "LaterCommand")
        return later_;
    if (n == "DontShowAgainCommand")
        return dontShowAgain_;
    if (n == "SendEmailCommand")
        return sendEmail_;
    if (n == "RatingChangedCommand")
        return ratingChanged_;
    return nullptr;
}

void RateAppViewModel::rate(int rating) {
    ratingChanged_->execute(QVariant(rating));
}

void RateAppViewModel::Show(const QString& downloadedText, std::function<void(RateAppAnswer)> onAnswer) {
    SetDownloadedText(downloadedText);
    // Stored before the popup opens, so code reacting to IsOpenedChanged can already answer.
    pending_ = std::move(onAnswer);
    SetIsOpened(true);
}

void RateAppViewModel::Answer(RateAppAnswer answer) {
    // Emptied before the call: a callback that calls Show stores its successor in pending_, which
    // clearing afterwards would erase. A moved-from std::function has an unspecified value, hence
    // the explicit null.
    auto pending = std::move(pending_);
    pending_ = nullptr;
    if (pending)
        pending(answer);
}

QString RateAppViewModel::EmailUri() {
    const QString version = QStringLiteral("%1.%2.%3.%4")
                                .arg(HALVORN_VERSION_MAJOR)
                                .arg(HALVORN_VERSION_MINOR)
                                .arg(HALVORN_VERSION_PATCH)
                                .arg(HALVORN_VERSION_TWEAK);
    QUrl url;
    url.setScheme("mailto");
    url.setPath(QString::fromLatin1(SupportAddress));
    QUrlQuery query;
    query.addQueryItem("subject",
                       QStringLiteral("Rate %1 (%2) suggestions").arg("Halvorn Orrindale", version));
    url.setQuery(query);
    // Full encoding turns the subject's spaces into %20, as a mailto link needs.
    return url.toString(QUrl::FullyEncoded);
}

} // namespace Kelvane::GUI::ViewModels
