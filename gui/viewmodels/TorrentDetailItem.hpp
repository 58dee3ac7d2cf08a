// One file row of the torrent details page (the player and the file selection
// page use the same row). The row keeps a copy of what the engine loop read of
// its file (path, place on disk, length, the file's verified pieces) and
// refreshes the piece counts only from later engine-loop copies, so the GUI
// thread never reads a file's bit field. The priority is the one exception:
// the file's priority is atomic, so the row writes it straight through.
#pragma once

#include "engine/common/Priority.hpp"
#include "gui/common/BindableBase.hpp"

#include <QPointer>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Kelvane::Common {
class TorrentFile;
}
namespace Kelvane::Client {
class TorrentManager;
}
namespace Kelvane::GUI::Data {
class TorrentItem;
}

namespace Kelvane::GUI::ViewModels {

// A file as the engine loop saw it.
struct TorrentFileSnapshot {
    std::shared_ptr<Kelvane::Common::TorrentFile> File;
    std::string Path;
    std::string FullPath;
    std::int64_t Length = 0;
    int TrueCount = 0;
    int BitLength = 0;

    // Engine loop only.
    static TorrentFileSnapshot Take(const std::shared_ptr<Kelvane::Common::TorrentFile>& file);
};

class TorrentDetailItem : public GUI::Common::BindableBase {
    Q_OBJECT
    Q_PROPERTY(bool IsFileItem READ IsFileItem CONSTANT)
    Q_PROPERTY(QString FileName READ FileName CONSTANT)
    Q_PROPERTY(QString ScrollableFileName READ ScrollableFileName WRITE SetScrollableFileName NOTIFY
                   ScrollableFileNameChanged)
    Q_PROPERTY(QString Path READ Path CONSTANT)
    Q_PROPERTY(QString FullPath READ FullPath CONSTANT)
    Q_PROPERTY(qint64 Size READ Size CONSTANT)
    Q_PROPERTY(int Priority READ PriorityValue WRITE SetPriorityValue NOTIFY PriorityChanged)
    Q_PROPERTY(int Percent READ Percent NOTIFY PercentChanged)
    Q_PROPERTY(QString PriorityAndStreamableStatus READ PriorityAndStreamableStatus NOTIFY
                   PriorityAndStreamableStatusChanged)
    Q_PROPERTY(bool IsPlaying READ IsPlaying WRITE SetIsPlaying NOTIFY IsPlayingChanged)
    Q_PROPERTY(bool IsSelected READ IsSelected WRITE SetIsSelected)
public:
    TorrentDetailItem(TorrentFileSnapshot file, std::weak_ptr<Client::TorrentManager> manager,
                      GUI::Data::TorrentItem* item, QObject* parent = nullptr);

    // Every row the builders make stands for a file.
    bool IsFileItem() const { return true; }
    const QString& FileName() const { return fileName_; }
    QString ScrollableFileName();
    void SetScrollableFileName(const QString& value);
    // Pads FileName with blanks for the player's scrolling title: to `width`
    // characters and 5 more, or 5 when the name is not shorter than width.
    void BuildScrollableFileName(int width);
    QString Path() const { return QString::fromStdString(file_.Path); }
    QString FullPath() const { return QString::fromStdString(file_.FullPath); }
    qint64 Size() const { return file_.Length; }
    const std::shared_ptr<Kelvane::Common::TorrentFile>& TorrentFile() const { return file_.File; }

    Kelvane::Common::Priority Priority() const;
    // Unchanged: nothing; else the file's priority, then "Priority" and
    // "PriorityAndStreamableStatus".
    void SetPriority(Kelvane::Common::Priority value);
    int PriorityValue() const { return static_cast<int>(Priority()); }
    void SetPriorityValue(int value) { SetPriority(static_cast<Kelvane::Common::Priority>(value)); }

    // Whole percent of the file's verified pieces (0 for a file without pieces).
    int Percent() const;
    // Takes newer piece counts; the page is told by RaisePercent.
    void SetPieceCounts(int trueCount, int bitLength);
    void RaisePercent() { OnPropertyChanged("Percent"); }

    // The priority's text, and " / " and the streamable text for an audio or
    // video file unless the priority is Immediate. "" for a null row.
    static QString PriorityAndStreamableStatusOf(const TorrentDetailItem* row);
    QString PriorityAndStreamableStatus() const { return PriorityAndStreamableStatusOf(this); }

    bool IsPlaying() const { return isPlaying_; }
    void SetIsPlaying(bool value) { SetProperty(isPlaying_, value, "IsPlaying"); }
    bool IsSelected() const { return isSelected_; }
    void SetIsSelected(bool value) { isSelected_ = value; }

    std::shared_ptr<Client::TorrentManager> Manager() const { return manager_.lock(); }
    GUI::Data::TorrentItem* Item() const { return item_.data(); }

signals:
    void ScrollableFileNameChanged();
    void PriorityChanged();
    void PercentChanged();
    void PriorityAndStreamableStatusChanged();
    void IsPlayingChanged();

private:
    TorrentFileSnapshot file_;
    std::weak_ptr<Client::TorrentManager> manager_;
    QPointer<GUI::Data::TorrentItem> item_;
    QString fileName_;
    QString scrollableFileName_;
    bool isPlaying_ = false;
    bool isSelected_ = false;
};

} // namespace Kelvane::GUI::ViewModels
