/*
 * Checks, on literal path strings, when a path counts as lying inside a folder, that the throwing
 * check follows the same rule, and how normalising deals with dots, doubled slashes, empty input
 * and embedded null characters.
 */
#include "engine/client/disk/SaveFolderGuard.hpp"
#include "platform/Exceptions.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using Kelvane::Client::SaveFolderGuard;

struct PathCase {
    const char* folder;
    std::string path;
    bool inside;
};

TEST(SaveFolderGuardTest, APathMustLieStrictlyBelowTheFolder) {
    const PathCase cases[] = {
        {"/data/t", "/data/t/a.bin", true},
        {"/data/t", "/data/t/sub/dir/a.bin", true},
        {"/data/t/", "/data/t/a.bin", true},
        {"/data/t", "/data/t//./x/../a.bin", true},
        {"/data/./t", "/data/t/a.bin", true},
        {"/", "/etc/passwd", true},
        {"/data/t", "/data/t", false}, // the folder itself is no file of it
        {"/data/t", "/data/t/", false},
        {"/data/t", "/data/t/..", false},
        {"/data/t", "/data/t2/a.bin", false}, // only at a "/" boundary
        {"/data/t", "/data/t/../t2/a.bin", false},
        {"/data/t", "/data/t/x/../../../etc/passwd", false},
        {"/data/t", "/data/T/a.bin", false}, // case-sensitive
        {"/data/t", "/etc/passwd", false},
        {"/data/t/sub", "/data/t/a.bin", false},
        {"/", "/", false},
        {"/data/t", "/../../data/t/a.bin", true}, // ".." stops at the root
    };
    for (const auto& c : cases)
        EXPECT_EQ(SaveFolderGuard::IsInside(c.folder, c.path), c.inside) << c.folder << " vs " << c.path;
}

TEST(SaveFolderGuardTest, CheckRefusesAnOutsidePathAsAnAccessError) {
    EXPECT_NO_THROW(SaveFolderGuard::Check("/data/t", "/data/t/a"));
    // As plain text this path starts with the folder, but its two ".." steps remove "t" and "data"
    // and leave /home/u/.bashrc, so a bare prefix comparison would let it through.
    EXPECT_THROW(SaveFolderGuard::Check("/data/t", "/data/t/../../home/u/.bashrc"),
                 Kelvane::Platform::UnauthorizedAccessException);
}

TEST(SaveFolderGuardTest, EmptyPathsAndNullCharactersAreArgumentErrors) {
    EXPECT_THROW(SaveFolderGuard::Normalise(""), Kelvane::Platform::ArgumentException);
    // The explicit length carries the null character into the string: 9 characters of "/data/t/a",
    // the null itself and 8 of "/../../x" make 18. Built from the literal without a length, the
    // string would end at the null and be an ordinary inside path.
    EXPECT_THROW(SaveFolderGuard::IsInside("/data/t", std::string("/data/t/a\0/../../x", 18)),
                 Kelvane::Platform::ArgumentException);
    EXPECT_EQ(SaveFolderGuard::Normalise("/a//b/./c/../d/"), "/a/b/d");
    EXPECT_EQ(SaveFolderGuard::Normalise("/.."), "/");
}

} // namespace
