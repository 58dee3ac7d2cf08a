/*
 * Holds the interface texts in one table by key and fills numbered placeholders in them. Format
 * looks a key up and passes the text on to FormatText, which works on whatever text it is given.
 */
#include "gui/common/Resources.hpp"

#include <QHash>

namespace Kelvane::GUI::Common {
namespace {

// The Dates_ keys are spelled out again in Formatting's TimeSpanUnit, so a key renamed here must
// change there too. Entries with {0} or {1} are meant for Format; GetString returns the braces as
// they stand.
const QHash<QString, QString>& Texts() {
    // Built once on the first call and shared afterwards; the initialisation of a function-local
    // static is thread-safe and the table is const, so readers need no lock.
    static const QHash<QString, QString> texts = {
        // Torrent states of the list.
        {"ManageTorrentsQueuedStateFormat", "Queued ({0})"},
        {"ManageTorrentsStoppedState", "Stopped"},
        {"ManageTorrentsPausedState", "Paused"},
        {"ManageTorrentsDownloadingState", "Downloading"},
        {"ManageTorrentsSeedingState", "Seeding"},
        {"ManageTorrentsHashingState", "Checking"},
        {"ManageTorrentsStoppingState", "Stopping"},
        {"ManageTorrentsErrorState", "Error"},
        {"ManageTorrentsMetadataState", "Metadata"},
        // Units of durations.
        {"Dates_Day", "day"},
        {"Dates_Days_2_4", "days"},
        {"Dates_Days", "days"},
        {"Dates_Hour", "hour"},
        {"Dates_Hours_2_4", "hours"},
        {"Dates_Hours", "hours"},
        {"Dates_Minute", "minute"},
        {"Dates_Minutes_2_4", "minutes"},
        {"Dates_Minutes", "minutes"},
        {"Dates_Second", "second"},
        {"Dates_Seconds_2_4", "seconds"},
        {"Dates_Seconds", "seconds"},
        // File priorities.
        {"PriorityDoNotDownload", "Skip"},
        {"PriorityLow", "Low"},
        {"PriorityNormal", "Normal"},
        {"PriorityHigh", "High"},
        {"PriorityImmediate", "Immediate"},
        {"strStreamable", "streamable"},
        // Dialogs.
        {"DeleteTorrent_AreYouSure", "Delete the selected torrents?"},
        {"DeleteTorrent_TorrentOnly", "Torrent only"},
        {"DeleteTorrent_TorrentAndData", "Torrent and data"},
        {"DeleteTorrent_DoNotDelete", "Do not delete"},
        {"strExitAppConfirmation", "Save everything and quit Halvorn Orrindale?"},
        {"strYes", "Yes"},
        {"strNo", "No"},
        {"strNoData", "No data"},
        {"strErrorDetails", "Error details"},
        {"strCopyToClipboard", "Copy to clipboard"},
        {"strClose", "Close"},
        {"cantOpenFile_ErrorMessageLine1", "The file could not be opened."},
        {"cantOpenFile_ErrorMessageLine2",
         "No application is set up to open it, or it may not be opened from here."},
        {"filePath_ErrorMessageFormat", "File: {0}"},
        {"NoInternetConnection", "There is no network connection. Torrents wait until one is back."},
        {"PaidInternetConnection", "The network connection may be metered. Keep downloading?"},
        // Rate-app popup.
        {"RateApp_DownloadedTextFormat", "You have downloaded {0} with {1}. Would you rate it?"},
        // Custom file picker.
        {"CustomFilePicker_SortByName", "Name"},
        {"CustomFilePicker_SortByDate", "Date"},
        // Select-all button.
        {"DetailsPage_SelectUnselectAll_ClearSelection", "Clear selection"},
        {"DetailsPage_SelectUnselectAll_SelectAll", "Select all"},
    };
    return texts;
}

} // namespace

// An unknown key gives a null QString, not an error, so a misspelt key shows up as missing text.
QString Resources::GetString(const QString& key) {
    return Texts().value(key);
}

QString Resources::FormatText(QString format, const QStringList& arguments) {
    // One pass, so an argument that holds "{1}" (a torrent's name) is never
    // expanded itself.
    QString result;
    result.reserve(format.size());
    for (qsizetype i = 0; i < format.size(); ++i) {
        if (format[i] == u'{') {
            // For "Queued ({0})" with the argument 3, the brace is at 8 and close at 10; the text
            // between is 0, so 3 is appended and the result is "Queued (3)".
            const qsizetype close = format.indexOf(u'}', i + 1);
            bool ok = false;
            const int index = close > i ? format.mid(i + 1, close - i - 1).toInt(&ok) : -1;
            // ok separates a real 0 from a failed conversion, which also returns 0. An unclosed
            // brace, a non-number or an index without an argument fails here and the brace is
            // copied as ordinary text, so {5} with one argument stays {5}.
            if (ok && index >= 0 && index < arguments.size()) {
                result += arguments[index];
                // The loop's own increment then steps past the closing brace.
                i = close;
                continue;
            }
        }
        result += format[i];
    }
    return result;
}

QString Resources::Format(const QString& key, const QStringList& arguments) {
    return FormatText(GetString(key), arguments);
}

} // namespace Kelvane::GUI::Common
