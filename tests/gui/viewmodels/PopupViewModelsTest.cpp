/*
 * Drives three popup view models without a window: the magnet link entry, the request to rate the
 * app and the file picker. A popup is opened with a callback, changed through its setters and
 * commands, and closed by an answer that reaches the callback once. FakePageHost supplies the
 * clipboard and records launched links, while the picker reads a real temporary folder. The tests
 * call the view models directly and never run posted work, so the results they check must be there
 * when a call returns.
 */
#include "gui/commands/BaseCommand.hpp"
#include "gui/commands/MagnetLinkPopupCommands.hpp"
#include "gui/viewmodels/CustomFilePickerViewModel.hpp"
#include "gui/viewmodels/MagnetLinkViewModel.hpp"
#include "gui/viewmodels/RateAppViewModel.hpp"
#include "tests/gui/support/FakePageHost.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

using namespace Kelvane::GUI::ViewModels;
using Kelvane::Testing::FakePageHost;

namespace {
// The two links share a valid hash of 40 hex digits and differ only in the dn part, so a different
// outcome can come only from the missing name.
const QString Valid = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=Some%20Film";
const QString NoName = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";
} // namespace

TEST(MagnetLinkViewModelTest, OnlyLinksWithAHashAndANameAreAccepted) {
    EXPECT_TRUE(MagnetLinkViewModel::TryParseMagnetLink(Valid).has_value());
    EXPECT_FALSE(MagnetLinkViewModel::TryParseMagnetLink(NoName).has_value());
    EXPECT_FALSE(MagnetLinkViewModel::TryParseMagnetLink("").has_value());
    EXPECT_FALSE(MagnetLinkViewModel::TryParseMagnetLink("http://example/x.torrent").has_value());
    EXPECT_FALSE(MagnetLinkViewModel::TryParseMagnetLink("magnet:?xt=urn:btih:zz&dn=x").has_value());
    EXPECT_EQ(*MagnetLinkViewModel::TryParseMagnetLink(Valid)->Name(), "Some Film");
}

TEST(MagnetLinkViewModelTest, TypingReEvaluatesOkAndConfirmingDeliversTheLinkOnce) {
    FakePageHost host;
    MagnetLinkViewModel viewModel;
    QStringList names;
    QObject::connect(&viewModel, &MagnetLinkViewModel::PropertyChanged,
                     [&](const QString& n) { names << n; });
    int okChanges = 0;
    QObject::connect(viewModel.OkCommand(), &Kelvane::GUI::Commands::Common::BaseCommand::CanExecuteChanged,
                     [&] { ++okChanges; });
    int results = 0;
    std::optional<Kelvane::Common::MagnetLink> result;
    viewModel.ShowAsync(host, [&](MagnetLinkViewModel::Result r) {
        ++results;
        result = std::move(r);
    });
    EXPECT_TRUE(viewModel.IsOpened());
    EXPECT_EQ(viewModel.MagnetLinkString(), "");
    // Opening the popup may raise notifications of its own, so both records are reset to measure
    // the edits alone.
    names.clear();
    okChanges = 0;
    viewModel.SetMagnetLinkString("m");
    viewModel.SetMagnetLinkString("ma");
    // Both texts are invalid, yet the signal comes for each edit: it follows the typing, not a
    // change of the answer.
    EXPECT_EQ(okChanges, 2);
    // These are the notifications of the first edit, in order: the parsed link and its validity
    // are announced before the text itself.
    EXPECT_EQ(names.mid(0, 3), (QStringList{"MagnetLink", "IsMagnetLinkValid", "MagnetLinkString"}));
    EXPECT_FALSE(viewModel.OkCommand()->CanExecute({}));
    viewModel.SetMagnetLinkString(Valid);
    EXPECT_TRUE(viewModel.OkCommand()->CanExecute({}));
    viewModel.OkCommand()->Execute({});
    // The first Execute has delivered the link and closed the popup, so this one must not reach
    // the callback again.
    viewModel.OkCommand()->Execute({});
    EXPECT_EQ(results, 1);
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(viewModel.IsOpened());
}

TEST(MagnetLinkViewModelTest, TheClipboardPreFillsOnlyAValidLinkAndInvalidTextConfirmsNothing) {
    FakePageHost host;
    MagnetLinkViewModel viewModel;
    // The clipboard is read while the popup opens, so it has to be filled before ShowAsync.
    host.clipboard = Valid;
    viewModel.ShowAsync(host, [](MagnetLinkViewModel::Result) {});
    EXPECT_EQ(viewModel.MagnetLinkString(), Valid);
    // Closes the popup so that the same view model can be shown again with a new callback.
    viewModel.CancelCommand()->Execute({});

    host.clipboard = NoName;
    std::optional<MagnetLinkViewModel::Result> result;
    viewModel.ShowAsync(host, [&](MagnetLinkViewModel::Result r) { result = std::move(r); });
    EXPECT_EQ(viewModel.MagnetLinkString(), "");
    viewModel.SetMagnetLinkString("not a link");
    viewModel.OkCommand()->Execute({}); // Enter executes without asking CanExecute
    // The outer optional tells that the callback ran, the inner one that it was given no link.
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value());
    EXPECT_FALSE(viewModel.IsOpened());
}

TEST(RateAppViewModelTest, AnswersCompleteOnceWithTheirValue) {
    FakePageHost host;
    RateAppViewModel viewModel(&host);
    std::vector<RateAppAnswer> answers;
    viewModel.Show("You have downloaded 1.00 GB", [&](RateAppAnswer a) { answers.push_back(a); });
    EXPECT_TRUE(viewModel.IsOpened());
    viewModel.rate(3);
    viewModel.rate(5); // a repeated answer completes nothing more
    EXPECT_EQ(answers, (std::vector<RateAppAnswer>{RateAppAnswer::Rated}));
    EXPECT_TRUE(host.launchedUris.empty()); // no store to open

    // The view model can be shown again after an answer, and the new callback gets the next one.
    viewModel.Show("x", [&](RateAppAnswer a) { answers.push_back(a); });
    viewModel.Command("SendEmailCommand")->Execute({});
    // Sending an email counts as putting the question off, not as a rating.
    EXPECT_EQ(answers.back(), RateAppAnswer::Snoozed);
    ASSERT_EQ(host.launchedUris.size(), 1u);
    EXPECT_TRUE(host.launchedUris[0].startsWith("mailto:"));
    EXPECT_TRUE(host.launchedUris[0].contains("Rate%20Halvorn%20Orrindale%20("));
    EXPECT_FALSE(viewModel.IsOpened());

    viewModel.Show("x", [&](RateAppAnswer a) { answers.push_back(a); });
    viewModel.Command("DontShowAgainCommand")->Execute({});
    EXPECT_EQ(answers.back(), RateAppAnswer::Dismissed);
    viewModel.Show("x", [&](RateAppAnswer a) { answers.push_back(a); });
    viewModel.Command("LaterCommand")->Execute({});
    EXPECT_EQ(answers.back(), RateAppAnswer::Snoozed);
}

TEST(CustomFilePickerViewModelTest, ListsFoldersFirstSortsFilesAndPicksOnce) {
    Kelvane::Testing::TemporaryDirectory dir;
    std::filesystem::create_directories(dir.Path() / "Sub");
    std::ofstream(dir.Path() / "b.txt") << "b";
    // Gives b.txt a clearly earlier write time; with equal times the order by date would not be
    // determined.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ofstream(dir.Path() / "a.txt") << "a";
    std::filesystem::create_directories(dir.Path() / "Empty");

    CustomFilePickerViewModel viewModel;
    QString picked = "unset";
    int picks = 0;
    viewModel.PickFileAsync(QString::fromStdString(dir.Path().string()), [&](const QString& p) {
        picked = p;
        ++picks;
    });
    EXPECT_TRUE(viewModel.IsOpened());
    auto names = [&] {
        QStringList list;
        for (auto* item : viewModel.Items()->ToList())
            list << item->Name();
        return list;
    };
    EXPECT_EQ(names(), (QStringList{"Empty", "Sub", "a.txt", "b.txt"}));
    viewModel.SetSortBy(CustomFilePickerViewModel::SortByDate);
    // Files run from oldest to newest, so b.txt moves ahead of a.txt. The folders stay in name
    // order although Sub was created before Empty.
    EXPECT_EQ(names(), (QStringList{"Empty", "Sub", "b.txt", "a.txt"}));

    auto* open = viewModel.Command("OpenCommand");
    EXPECT_FALSE(open->CanExecute({}));
    viewModel.SetSelectedFileObject(viewModel.Items()->At(0)); // a folder is not a selection
    EXPECT_FALSE(open->CanExecute({}));
    // The folder the picker was opened with is not its upper limit; it can go above it.
    EXPECT_TRUE(viewModel.Command("NavigateToParentFolderCommand")->CanExecute({}));

    viewModel.Command("NavigateIntoFolderCommand")
        ->Execute(QVariant::fromValue<QObject*>(viewModel.Items()->At(0)));
    EXPECT_TRUE(viewModel.FolderIsEmpty());
    EXPECT_EQ(viewModel.FolderName(), "Empty");
    viewModel.Command("NavigateToParentFolderCommand")->Execute({});
    EXPECT_EQ(viewModel.Items()->Count(), 4);

    // The order by date still holds after the visit to Empty, giving Empty, Sub, b.txt, a.txt, so
    // index 3 is a.txt.
    viewModel.SetSelectedFileObject(viewModel.Items()->At(3));
    EXPECT_TRUE(open->CanExecute({}));
    open->Execute({});
    // The pick has already been delivered, so cancelling now must neither call back again nor
    // replace the path.
    viewModel.Command("CancelCommand")->Execute({});
    EXPECT_EQ(picks, 1);
    EXPECT_TRUE(picked.endsWith("/a.txt"));
    EXPECT_FALSE(viewModel.IsOpened());

    CustomFilePickerViewModel missing;
    QString none = "unset";
    // A folder that cannot be read makes the call throw, but the callback still gets an empty
    // path; the start value "unset" would show if it had not run.
    EXPECT_ANY_THROW(missing.PickFileAsync("/no/such/folder", [&](const QString& p) { none = p; }));
    EXPECT_EQ(none, "");
}
