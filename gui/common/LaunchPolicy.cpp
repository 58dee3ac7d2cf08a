/*
 * Decides whether a path may be opened, answering with a reason text or with an empty one when
 * nothing objects. Both checks look at the kind of the path first, then resolve links in it and in
 * the download folder and compare the two. Files go on to permission, suffix and MIME tests, made
 * on the resolved path, so a link is judged by its target.
 */
#include "gui/common/LaunchPolicy.hpp"

#include <QFileInfo>
#include <QMimeDatabase>
#include <QSet>

namespace Kelvane::GUI::Common {
namespace {

// Empty when the path does not exist, which IsInside then refuses.
QString Canonical(const QString& path) {
    return QFileInfo(path).canonicalFilePath();
}

bool IsProgramType(const QMimeType& type) {
    static const QSet<QString> programs = {
        "application/x-executable",
        "application/x-sharedlib",
        "application/x-pie-executable",
        "application/x-desktop",
        "application/x-shellscript",
        "application/x-ms-dos-executable",
        "application/x-msdownload",
        "application/vnd.microsoft.portable-executable",
        "application/x-msi",
        "application/x-perl",
        "text/x-python",
        "text/x-python3",
        "application/x-ruby",
        "application/x-java-archive",
        "application/x-java-jnlp-file",
        "application/vnd.appimage",
        "application/x-iso9660-appimage",
        "application/x-flatpak",
        "application/vnd.flatpak.ref",
        "application/x-deb",
        "application/vnd.debian.binary-package",
        "application/x-rpm",
        "application/x-bat",
        "application/x-ms-shortcut",
    };
    if (programs.contains(type.name()))
        return true;
    // Catches types not listed by name that derive, directly or through other types, from one of
    // these three.
    for (const QString& parent : type.allAncestors())
        if (parent == "application/x-executable" || parent == "application/x-shellscript" ||
            parent == "application/x-sharedlib")
            return true;
    return false;
}

} // namespace

bool LaunchPolicy::IsInside(const QString& child, const QString& root) {
    // Without this, two paths that failed to resolve would be equal and count as inside.
    if (child.isEmpty() || root.isEmpty())
        return false;
    if (child == root)
        return true;
    // The slash keeps /data/ab from passing as a child of /data/a; a root of / already ends with
    // one and must not get a second.
    const QString prefix = root.endsWith(u'/') ? root : root + u'/';
    return child.startsWith(prefix);
}

QString LaunchPolicy::CheckFolder(const QString& path, const QString& downloadFolder) {
    const QFileInfo info(path);
    if (!info.exists() || !info.isDir())
        return QStringLiteral("not a folder");
    if (!IsInside(Canonical(path), Canonical(downloadFolder)))
        return QStringLiteral("outside the download folder");
    return {};
}

QString LaunchPolicy::CheckFile(const QString& path, const QString& downloadFolder) {
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile())
        return QStringLiteral("not a regular file");
    const QString canonical = Canonical(path);
    if (!IsInside(canonical, Canonical(downloadFolder)))
        return QStringLiteral("outside the download folder");
    const QFileInfo real(canonical);
    // One execute bit is enough, whether for user, group or others.
    if (real.permissions() & (QFileDevice::ExeUser | QFileDevice::ExeGroup | QFileDevice::ExeOther))
        return QStringLiteral("an executable file");
    if (real.suffix().compare(QStringLiteral("desktop"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("a desktop entry");
    const QMimeDatabase mimes;
    // Both the name and the content decide: a script named .txt is still a script.
    if (IsProgramType(mimes.mimeTypeForFile(canonical, QMimeDatabase::MatchExtension)) ||
        IsProgramType(mimes.mimeTypeForFile(canonical, QMimeDatabase::MatchContent)))
        return QStringLiteral("a program");
    return {};
}

} // namespace Kelvane::GUI::Common
