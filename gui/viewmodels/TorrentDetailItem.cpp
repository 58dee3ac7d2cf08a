/*
 * Backs one file's row in a torrent's details. Take copies the file's paths, length and piece
 * counts into a snapshot, and the row works from that copy, so Percent moves only when
 * SetPieceCounts brings new numbers. Priority is the exception: it is read from and written to the
 * shared file object itself.
 */
#include "gui/viewmodels/TorrentDetailItem.hpp"

#include "engine/common/TorrentFile.hpp"
#include "gui/common/MediaFileTypes.hpp"
#include "gui/common/Resources.hpp"
#include "gui/viewmodels/TorrentItem.hpp"

namespace Kelvane::GUI::ViewModels {

using GUI::Common::Resources;
using Kelvane::Common::Priority;

// The file must not be null. The snapshot shares ownership, so the file object lives at least as
// long as the row holding it.
TorrentFileSnapshot TorrentFileSnapshot::Take(const std::shared_ptr<Kelvane::Common::TorrentFile>& file) {
    TorrentFileSnapshot s;
    s.File = file;
    s.Path = file->Path();
    s.FullPath = file->FullPath();
    s.Length = file->Length();
    s.TrueCount = file->BitField().TrueCount();
    s.BitLength = file->BitField().Length();
    return s;
}

// The name comes from file_, not from the parameter, which has been moved from by then; file_ must
// therefore stay declared before fileName_.
TorrentDetailItem::TorrentDetailItem(TorrentFileSnapshot file, std::weak_ptr<Client::TorrentManager> manager,
                                     GUI::Data::TorrentItem* item, QObject* parent)
    : BindableBase(parent), file_(std::move(file)), manager_(std::move(manager)), item_(item),
      fileName_(QString::fromStdString(file_.Path)) {}

QString TorrentDetailItem::ScrollableFileName() {
    if (scrollableFileName_.isEmpty())
        BuildScrollableFileName(0);
    return scrollableFileName_;
}

void TorrentDetailItem::SetScrollableFileName(const QString& value) {
    if (scrollableFileName_ == value)
        return;
    scrollableFileName_ = value;
    OnPropertyChanged("ScrollableFileName");
}

// Pads the name with spaces to width plus 5: 10 characters at width 30 get 25 spaces, 35 in all,
// while a name of 40 gets just 5. Raises no change signal, unlike the setter.
void TorrentDetailItem::BuildScrollableFileName(int width) {
    if (fileName_.isEmpty())
        return;
    const int pad = fileName_.size() < width ? width - static_cast<int>(fileName_.size()) + 5 : 5;
    scrollableFileName_ = fileName_ + QString(pad, QLatin1Char(' '));
}

Priority TorrentDetailItem::Priority() const {
    return file_.File ? file_.File->Priority() : Priority::Normal;
}

void TorrentDetailItem::SetPriority(Kelvane::Common::Priority value) {
    // An unchanged priority returns here, so no signal is raised for it.
    if (!file_.File || file_.File->Priority() == value)
        return;
    file_.File->SetPriority(value);
    OnPropertyChanged("Priority");
    OnPropertyChanged("PriorityAndStreamableStatus");
}

int TorrentDetailItem::Percent() const {
    if (file_.BitLength <= 0)
        return 0;
    // Divides as double and cuts the fraction: 199 of 200 pieces is 99.5 and shows 99, so 100
    // appears only once the counts are equal.
    return static_cast<int>(static_cast<double>(file_.TrueCount) / file_.BitLength * 100.0);
}

// Raises no signal; whoever calls it has to announce the new Percent.
void TorrentDetailItem::SetPieceCounts(int trueCount, int bitLength) {
    file_.TrueCount = trueCount;
    file_.BitLength = bitLength;
}

QString TorrentDetailItem::PriorityAndStreamableStatusOf(const TorrentDetailItem* row) {
    if (row == nullptr)
        return QString("");
    const auto priority = row->Priority();
    QString text;
    switch (priority) {
    case Priority::DoNotDownload:
        text = Resources::GetString("PriorityDoNotDownload");
        break;
    case Priority::Low:
        text = Resources::GetString("PriorityLow");
        break;
    case Priority::Normal:
        text = Resources::GetString("PriorityNormal");
        break;
    case Priority::High:
        text = Resources::GetString("PriorityHigh");
        break;
    case Priority::Immediate:
        text = Resources::GetString("PriorityImmediate");
        break;
    case Priority::Lowest:
    case Priority::Highest:
        text = QString("");
        break;
    }
    // A streamable file at normal priority reads as that priority's text, a slash, then the
    // streamable text; Immediate never gets the suffix.
    if (priority != Priority::Immediate && GUI::Common::MediaFileTypes::IsStreamable(row->FileName()))
        text += " / " + Resources::GetString("strStreamable");
    return text;
}

} // namespace Kelvane::GUI::ViewModels
