/*
 * Sorts file names into audio and video by looking up their lower-cased extension in two fixed
 * lists.
 */
#include "gui/common/MediaFileTypes.hpp"

namespace Kelvane::GUI::Common {

const QStringList& MediaFileTypes::AudioExtensions() {
    // Entries need the leading dot and lower case, because ExtensionOf returns that form and the
    // lookup is case-sensitive.
    static const QStringList extensions{".mp3", ".wma", ".m4a", ".aac", ".wav", ".ac3"};
    return extensions;
}

const QStringList& MediaFileTypes::VideoExtensions() {
    static const QStringList extensions{".avi", ".3gp", ".wmv", ".mp4", ".m4v", ".mov", ".mts", ".mkv"};
    return extensions;
}

QString MediaFileTypes::ExtensionOf(const QString& fileName) {
    // The extension of the last path element only: "a.mkv/readme" has none.
    const auto slash = fileName.lastIndexOf(QLatin1Char('/'));
    const auto dot = fileName.lastIndexOf(QLatin1Char('.'));
    // With no slash, slash is -1 and a dot passes at any position: Film.MKV gives .mkv, and .mkv
    // alone is its own extension.
    if (dot < 0 || dot < slash)
        return QString();
    return fileName.mid(dot).toLower();
}

bool MediaFileTypes::IsAudio(const QString& fileName) {
    const QString extension = ExtensionOf(fileName);
    return !extension.isEmpty() && AudioExtensions().contains(extension);
}

bool MediaFileTypes::IsVideo(const QString& fileName) {
    const QString extension = ExtensionOf(fileName);
    return !extension.isEmpty() && VideoExtensions().contains(extension);
}

} // namespace Kelvane::GUI::Common
