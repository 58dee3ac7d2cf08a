// The XML files the app writes: each one against its golden file, and the
// reader against hand-edited variants (members missing, unknown elements,
// other prefixes, nil values, control characters in texts).
#include "app/SerializableEngineSettings.hpp"
#include "app/SerializableTorrentSettings.hpp"
#include "app/TorrentHistory.hpp"
#include "tests/app/AppTestSupport.hpp"

#include <gtest/gtest.h>

namespace Kelvane::GUI::DataModel {
namespace {

using Testing::GoldenPath;
using Testing::ReadText;

// A sample that sets most members and leaves the queue place unset. The first file name holds
// characters that XML must escape, so the golden file covers escaping as well.
SerializableTorrentSettings SampleTorrentSettings() {
    SerializableTorrentSettings settings;
    settings.State = Common::TorrentState::Seeding;
    settings.DownloadFolder = "/home/user/Downloads/Halvorn/Album";
    settings.TorrentName = "Album";
    settings.StopOnComplete = false;
    settings.TorrentFilesSettings = std::vector<SerializableTorrentSettings::SerializableTorrentFileSettings>{
        {"cd1/01 <intro> & more.flac", Common::Priority::High},
        {"cover.jpg", Common::Priority::DoNotDownload},
    };
    return settings;
}

// Compares the text written with the golden file byte for byte, then reads it and writes it again.
// Equal text after the second writing shows that no written member is lost or altered by the
// reader.
TEST(SettingsFormatsTest, EngineSettingsMatchTheirGoldenFileAndReadBack) {
    SerializableEngineSettings settings;
    settings.SetSavePath("/home/user/Downloads/Halvorn");
    settings.SetGlobalMaxUploadSpeed(51200);
    settings.SetMaxSimultaneousDownloads(3);
    settings.SetSelectFiles(false);
    const std::string xml = settings.ToXml();
    EXPECT_EQ(xml, ReadText(GoldenPath("EngineSettings.config")));

    const auto loaded = SerializableEngineSettings::FromXml(xml);
    // FromXml returns an optional that holds a pointer, hence the two dereferences; this assertion
    // guards the first.
    ASSERT_TRUE(loaded);
    EXPECT_EQ((*loaded)->ToXml(), xml);
}

// The environment supplies a data folder without a settings file, so Load has to fall back to the
// built-in defaults.
TEST(SettingsFormatsTest, DefaultsWithoutAFile) {
    Testing::AppEnvironment environment;
    const auto settings = SerializableEngineSettings::Load();
    EXPECT_EQ(settings->ListenPort(), 52138);
    // These defaults apply when there is no file at all. A file that exists but lacks the member
    // reads as false instead, as the tolerant test below shows.
    EXPECT_TRUE(settings->SelectFiles());
    EXPECT_EQ(settings->BackgroundFillMode(), Stretch::UniformToFill);
    EXPECT_EQ(settings->MaxSimultaneousDownloads(), 0);
    EXPECT_EQ(settings->SavePath(), "");
    EXPECT_EQ(settings->GlobalMaxConnections.load(), 150);
    EXPECT_EQ(settings->MaxHalfOpenConnections.load(), 5);
}

TEST(SettingsFormatsTest, EngineSettingsReadTolerantly) {
    // An old file: no SelectFiles, no BackgroundFillMode, another prefix for the
    // engine members, an unknown element, a port out of range.
    const std::string text =
        R"(<?xml version="1.0"?><SerializableEngineSettings xmlns="http://schemas.datacontract.org/2004/07/Kelvane.GUI.DataModel" xmlns:i="http://www.w3.org/2001/XMLSchema-instance" xmlns:c="http://schemas.datacontract.org/2004/07/Kelvane.Client">)"
        R"(<c:GlobalMaxDownloadSpeed>100</c:GlobalMaxDownloadSpeed><c:ListenPort>99999</c:ListenPort><c:SavePath>/data</c:SavePath>)"
        R"(<Unknown><Deep>1</Deep></Unknown><EnableLogging>true</EnableLogging><MaxSimultaneousDownloads>x</MaxSimultaneousDownloads>)"
        R"(</SerializableEngineSettings>)";
    const auto loaded = SerializableEngineSettings::FromXml(text);
    ASSERT_TRUE(loaded);
    const auto& settings = **loaded;
    EXPECT_EQ(settings.GlobalMaxDownloadSpeed(), 100);
    // 99999 is above the highest port, 65535. The result is 0, not the default 52138, so a bad
    // value is not treated like a missing file.
    EXPECT_EQ(settings.ListenPort(), 0);
    EXPECT_EQ(settings.SavePath(), "/data");
    EXPECT_TRUE(settings.EnableLogging());
    // A member missing from an existing file takes its type's zero value: false here and
    // Stretch::None below, where a start without a file gives true and UniformToFill.
    EXPECT_FALSE(settings.SelectFiles());
    EXPECT_EQ(settings.BackgroundFillMode(), Stretch::None);
    // The text "x" is no number and reads as 0, without making the rest of the file unreadable.
    EXPECT_EQ(settings.MaxSimultaneousDownloads(), 0);
    EXPECT_FALSE(settings.BackgroundFilePath());
    // Never saved, never changed by loading.
    EXPECT_EQ(settings.GlobalMaxConnections.load(), 150);
    EXPECT_EQ(settings.AllowedEncryption.load(), Client::Encryption::EncryptionTypes::All);

    // Malformed XML and a wrong root element both give an empty result, unlike bad members, which
    // cost just their own value.
    EXPECT_FALSE(SerializableEngineSettings::FromXml("<notxml"));
    EXPECT_FALSE(SerializableEngineSettings::FromXml("<Other/>"));
}

TEST(SettingsFormatsTest, TorrentSettingsMatchTheirGoldenFileAndReadBack) {
    const auto settings = SampleTorrentSettings();
    const std::string xml = settings.ToXml();
    EXPECT_EQ(xml, ReadText(GoldenPath("Album.torrent.settings")));
    EXPECT_EQ(SerializableTorrentSettings::FromXml(xml), settings);

    // A queued torrent without file settings: the queue place must survive, and the absent file
    // list must come back absent rather than as an empty list.
    SerializableTorrentSettings queued;
    queued.QueuedPriority = 2;
    queued.State = Common::TorrentState::Stopped;
    const auto back = SerializableTorrentSettings::FromXml(queued.ToXml());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->QueuedPriority, 2);
    EXPECT_FALSE(back->TorrentFilesSettings);
}

TEST(SettingsFormatsTest, TorrentSettingsReadTolerantly) {
    struct Case {
        const char* name;
        std::string body;
        SerializableTorrentSettings expected;
    };
    // A default object serves as the expected result wherever the input holds nothing usable, so
    // unknown states and negative queue places must leave the defaults untouched.
    SerializableTorrentSettings empty;
    SerializableTorrentSettings paused;
    paused.State = Common::TorrentState::Paused;
    paused.TorrentName = "x";
    SerializableTorrentSettings files;
    // The second item has no path and an unknown priority. It is kept, with a null path and
    // DoNotDownload, so the number of items matches the file.
    files.TorrentFilesSettings = std::vector<SerializableTorrentSettings::SerializableTorrentFileSettings>{
        {"a", Common::Priority::Low}, {std::nullopt, Common::Priority::DoNotDownload}};
    const std::vector<Case> cases{
        {"nothing", "", empty},
        {"nil queue place and no StopOnComplete",
         "<QueuedPriority i:nil=\"true\"/><State>Paused</State><TorrentName>x</TorrentName>", paused},
        {"unknown state and elements", "<State>Dancing</State><Extra>1</Extra>", empty},
        {"file items with unknown and missing members",
         "<TorrentFilesSettings><a:Item "
         "xmlns:a=\"x\"><FilePath>a</FilePath><Priority>Low</Priority><Size>3</Size></a:Item>"
         "<Item><Priority>Bogus</Priority></Item></TorrentFilesSettings>",
         files},
        {"negative queue place", "<QueuedPriority>-4</QueuedPriority>", empty},
    };
    for (const auto& c : cases) {
        // The root declares the prefix "i", which the case with i:nil needs to be well-formed.
        const std::string text = "<SerializableTorrentSettings "
                                 "xmlns=\"http://schemas.datacontract.org/2004/07/Kelvane.GUI.DataModel\" "
                                 "xmlns:i=\"http://www.w3.org/2001/XMLSchema-instance\">" +
                                 c.body + "</SerializableTorrentSettings>";
        const auto settings = SerializableTorrentSettings::FromXml(text);
        ASSERT_TRUE(settings) << c.name;
        EXPECT_EQ(*settings, c.expected) << c.name;
        // Whether the member is absent or false, callers that default it to false must see false.
        EXPECT_FALSE(settings->StopOnComplete.value_or(false)) << c.name;
    }
}

// XML 1.0 has no way to write characters such as 0x07 or 0x01, even as references, and a parser
// turns a bare CR LF into LF. The writer therefore needs its own escaping for the former and must
// protect the latter. Leading and trailing spaces and multi-byte UTF-8 must survive too.
TEST(SettingsFormatsTest, TextsWithMarkupAndControlCharactersRoundTrip) {
    for (const std::string& name :
         {std::string("a<b>&\"c'"), std::string("tab\there"), std::string("line\nfeed\r\nend"),
          std::string("bell\x07 and \x01\x1f"), std::string("  spaced  "),
          std::string("\xc3\xa9t\xc3\xa9 \xe2\x9c\x93")}) {
        SerializableTorrentSettings settings;
        settings.TorrentName = name;
        // The same text is also used as a file path, so that nested members are tested along with
        // the top-level name.
        settings.TorrentFilesSettings =
            std::vector<SerializableTorrentSettings::SerializableTorrentFileSettings>{
                {name, Common::Priority::Normal}};
        const auto back = SerializableTorrentSettings::FromXml(settings.ToXml());
        ASSERT_TRUE(back) << name;
        EXPECT_EQ(back->TorrentName, name);
        EXPECT_EQ((*back->TorrentFilesSettings)[0].FilePath, name);
    }
}

TEST(SettingsFormatsTest, HistoryMatchesItsGoldenFileAndReadsTolerantly) {
    TorrentHistory history;
    // This is 5 x 1073741824 + 1, just over 5 GiB and beyond 32 bits, so a narrower integer in the
    // writer or reader would show.
    history.RateAppNotificationDisplayedAtDownloadedBytes = 5368709121;
    history.RateAppNotificationMode = TorrentHistory::RateAppNotificationEnum::Snoozed;
    // The second item has no name, which exercises the writing and reading of a null text.
    history.TorrentHistoryItems = {{250000, "0123456789ABCDEF0123456789ABCDEF01234567", "Album"},
                                   {0, "89ABCDEF0123456789ABCDEF0123456789ABCDEF", std::nullopt}};
    const std::string xml = history.ToXml();
    EXPECT_EQ(xml, ReadText(GoldenPath("TorrentHistorySettings.config")));
    EXPECT_EQ(TorrentHistory::FromXml(xml), history);

    // No namespace, no byte count at the top level, and an item with just its name: missing
    // numbers must read as 0 and the missing hash as null.
    const auto partial = TorrentHistory::FromXml(
        "<TorrentHistory><RateAppNotificationMode>Rated</RateAppNotificationMode><TorrentHistoryItems>"
        "<TorrentHistoryItem><TorrentName>n</TorrentName></TorrentHistoryItem></TorrentHistoryItems></"
        "TorrentHistory>");
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->RateAppNotificationDisplayedAtDownloadedBytes, 0);
    EXPECT_EQ(partial->RateAppNotificationMode, TorrentHistory::RateAppNotificationEnum::Rated);
    // Must stop the test on failure, since the next lines index the first item.
    ASSERT_EQ(partial->TorrentHistoryItems.size(), 1u);
    EXPECT_EQ(partial->TorrentHistoryItems[0].DownloadedBytes, 0);
    EXPECT_FALSE(partial->TorrentHistoryItems[0].TorrentInfoHash);
}

} // namespace
} // namespace Kelvane::GUI::DataModel
