/*
 * Checks how command line arguments, and messages from another process, are sorted into magnet
 * links, files and a search text. Both routes apply the same kind of filter: an unusable entry is
 * left out while the good ones beside it survive. A message that cannot be read as a whole yields
 * no activation at all.
 */
#include "app/desktop/Activation.hpp"

#include "tests/support/TemporaryDirectory.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using Kelvane::GUI::Desktop::Activation;

TEST(ActivationTest, OnlyMagnetLinksAndExistingRegularFilesAreKept) {
    Kelvane::Testing::TemporaryDirectory dir;
    std::ofstream(dir / "a.torrent") << "d4:infod4:name1:aee";
    std::filesystem::create_directories(dir / "folder");
    const QString folder = QString::fromStdString(dir.Path().string());
    const Activation a = Activation::Parse(
        {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=x", "a.torrent",
         "file://" + folder + "/a.torrent", "missing.torrent", "folder", "http://example.com/x.torrent",
         "magnet:nope", "--search", "ubuntu", "-platform", "offscreen"},
        folder);
    EXPECT_EQ(a.Magnets.size(), 1);
    ASSERT_EQ(a.Files.size(), 2);
    EXPECT_EQ(a.Files[0], folder + "/a.torrent");
    EXPECT_EQ(a.Files[1], folder + "/a.torrent");
    ASSERT_TRUE(a.Search.has_value());
    EXPECT_EQ(*a.Search, "ubuntu");
    EXPECT_GE(a.Refused.size(), 4); // missing, folder, http, magnet:nope ("offscreen" too)

    // The prefix takes the link 8 characters past the limit.
    const QString huge = "magnet:?" + QString(Activation::MaxMagnetLength, u'a');
    EXPECT_TRUE(Activation::Parse({huge}, folder).Magnets.isEmpty());
}

TEST(ActivationTest, WhatAnotherProcessSendsIsCheckedAgain) {
    Kelvane::Testing::TemporaryDirectory dir;
    std::ofstream(dir / "a.torrent") << "x";
    const QString file = QString::fromStdString((dir / "a.torrent").string());
    Activation sent;
    // The fields are filled directly, bypassing Parse, so the bad entries really do get into the
    // message and FromMessage has to drop them.
    sent.Magnets << "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=x"
                 << "rm -rf /";
    sent.Files << file << "relative.torrent"
               << "/etc";
    sent.Search = "q";
    const auto received = Activation::FromMessage(sent.ToMessage());
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->Magnets.size(), 1);
    EXPECT_EQ(received->Files, QStringList{file});
    EXPECT_EQ(received->Search, std::optional<QString>("q"));
    EXPECT_FALSE(Activation::FromMessage("not json").has_value());
    // Valid JSON is not enough: a file entry that is not a string rejects the whole message.
    EXPECT_FALSE(Activation::FromMessage(R"({"files":[1,2]})").has_value());
    EXPECT_FALSE(Activation::FromMessage(QByteArray(Activation::MaxMessageSize + 1, '{')).has_value());
}
