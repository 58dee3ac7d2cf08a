/*
 * Builds a real folder tree and asks which files and folders may be opened from it. An empty
 * answer means allowed and a non-empty one means refused, so each refusal is checked without
 * depending on its wording.
 */
#include "gui/common/LaunchPolicy.hpp"

#include "tests/support/TemporaryDirectory.hpp"

#include <QFile>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using Kelvane::GUI::Common::LaunchPolicy;

namespace {
// The temporary stream closes at the end of its statement, so the content is on disk before the
// path is used.
QString Write(const std::filesystem::path& path, const std::string& content) {
    std::ofstream(path) << content;
    return QString::fromStdString(path.string());
}
} // namespace

TEST(LaunchPolicyTest, OnlyPlainFilesInsideTheDownloadFolderMayBeOpened) {
    Kelvane::Testing::TemporaryDirectory dir;
    const auto downloads = dir.Path() / "Downloads";
    std::filesystem::create_directories(downloads / "Movie");
    const QString root = QString::fromStdString(downloads.string());
    const QString movie = Write(downloads / "Movie" / "a.mkv", "not really a film");
    const QString text = Write(downloads / "notes.txt", "hello");
    const QString outside = Write(dir.Path() / "outside.txt", "hello");
    // It has the same extension as notes.txt, which is allowed, so the refusal has to come from
    // the leading "#!".
    const QString script = Write(downloads / "run.txt", "#!/bin/sh\necho hi\n");
    const QString desktop = Write(downloads / "evil.desktop", "[Desktop Entry]\nExec=sh\n");
    const QString executable = Write(downloads / "tool.bin", "data");
    // Adding the bit keeps the read and write permissions; replacing them would leave the file
    // unreadable to its owner.
    std::filesystem::permissions(executable.toStdString(), std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
    // The link lies inside the folder but its target does not, so the resolved path is what
    // counts.
    std::filesystem::create_symlink(dir.Path() / "outside.txt", downloads / "link.txt");
    // A folder whose name starts like the download folder is not inside it.
    std::filesystem::create_directories(dir.Path() / "Downloads2");
    const QString sibling = Write(dir.Path() / "Downloads2" / "x.txt", "x");

    EXPECT_EQ(LaunchPolicy::CheckFile(movie, root), "");
    EXPECT_EQ(LaunchPolicy::CheckFile(text, root), "");
    EXPECT_NE(LaunchPolicy::CheckFile(outside, root), "");
    EXPECT_NE(LaunchPolicy::CheckFile(QString::fromStdString((downloads / "link.txt").string()), root), "");
    EXPECT_NE(LaunchPolicy::CheckFile(sibling, root), "");
    EXPECT_NE(LaunchPolicy::CheckFile(script, root), "");
    EXPECT_NE(LaunchPolicy::CheckFile(desktop, root), "");
    EXPECT_NE(LaunchPolicy::CheckFile(executable, root), "");
    EXPECT_NE(LaunchPolicy::CheckFile(root + "/missing.txt", root), "");
    EXPECT_NE(LaunchPolicy::CheckFile(root + "/Movie", root), "");
    // An empty download folder allows nothing, not everything.
    EXPECT_NE(LaunchPolicy::CheckFile(movie, ""), "");

    EXPECT_EQ(LaunchPolicy::CheckFolder(root + "/Movie", root), "");
    EXPECT_EQ(LaunchPolicy::CheckFolder(root, root), "");
    EXPECT_NE(LaunchPolicy::CheckFolder(QString::fromStdString(dir.Path().string()), root), "");
    // The text begins with the download folder, but ".." leads out of it, so comparing unresolved
    // paths would wrongly accept it.
    EXPECT_NE(LaunchPolicy::CheckFolder(root + "/../Downloads2", root), "");
}
