// Which files the app can play while they download: by the file name's
// extension, compared in lower case.
#pragma once

#include <QString>
#include <QStringList>

namespace Kelvane::GUI::Common {

class MediaFileTypes {
public:
    static const QStringList& AudioExtensions();
    static const QStringList& VideoExtensions();
    // False for an empty name or one without an extension.
    static bool IsAudio(const QString& fileName);
    static bool IsVideo(const QString& fileName);
    static bool IsStreamable(const QString& fileName) { return IsAudio(fileName) || IsVideo(fileName); }

private:
    static QString ExtensionOf(const QString& fileName);
};

} // namespace Kelvane::GUI::Common
