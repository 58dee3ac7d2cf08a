// What a launch asks of the app: `halvorn [magnet:?...|FILE.torrent|file:///...]...
// [--search TEXT]`. Arguments are outside input, from the command line or
// from a later launch over the instance socket: only "magnet:?" texts and
// existing regular files are kept, both size-limited, and nothing is ever
// executed. Paths are made absolute against the launching process's folder.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

namespace Kelvane::GUI::Desktop {

struct Activation {
    static constexpr qsizetype MaxMagnetLength = 64 * 1024;
    static constexpr qint64 MaxTorrentFileSize = 64LL * 1024 * 1024;
    static constexpr qsizetype MaxSearchLength = 1024;
    static constexpr qsizetype MaxItems = 256;
    // The largest message a later launch may send.
    static constexpr qsizetype MaxMessageSize = 4 * 1024 * 1024;

    QStringList Magnets;
    QStringList Files; // absolute paths of existing regular files
    std::optional<QString> Search;
    QStringList Refused; // what was dropped, for the log

    bool IsEmpty() const { return Magnets.isEmpty() && Files.isEmpty() && !Search; }

    // From a command line (without the program's name).
    static Activation Parse(const QStringList& arguments, const QString& workingFolder);
    // The checks again, on what another process sent: every value is checked
    // as if it came from the command line (paths must already be absolute).
    static Activation Validate(const Activation& received);

    QByteArray ToMessage() const;
    // Nothing for a message that is not ours (too large, not our JSON).
    static std::optional<Activation> FromMessage(const QByteArray& message);
};

} // namespace Kelvane::GUI::Desktop
