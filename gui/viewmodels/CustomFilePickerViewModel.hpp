// The in-app file browser the torrent list's Open command shows on a
// torrent's folder: its folders and files (folders first), descent into a
// folder, the parent, files sorted by name or date, and one pick, delivered
// once to whoever opened it (an empty text when cancelled).
#pragma once

#include "gui/common/BindableBase.hpp"
#include "gui/common/ObjectListModel.hpp"

#include <QDateTime>
#include <QVariantList>
#include <functional>

namespace Kelvane::GUI::Commands::Common {
class BaseCommand;
}

namespace Kelvane::GUI::ViewModels {

class CustomFilePickerViewModel;

// One tile of the grid: a folder or a file.
class GroupedItem : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool IsFileItem READ IsFileItem CONSTANT)
    Q_PROPERTY(QString Name READ Name CONSTANT)
    Q_PROPERTY(QString Path READ Path CONSTANT)
    Q_PROPERTY(QString DateModified READ DateModified CONSTANT)
public:
    GroupedItem(bool isFile, QString name, QString path, QString dateModified, QObject* parent)
        : QObject(parent), isFile_(isFile), name_(std::move(name)), path_(std::move(path)),
          dateModified_(std::move(dateModified)) {}
    bool IsFileItem() const { return isFile_; }
    const QString& Name() const { return name_; }
    const QString& Path() const { return path_; }
    const QString& DateModified() const { return dateModified_; }

private:
    bool isFile_;
    QString name_;
    QString path_;
    QString dateModified_;
};

class CustomFilePickerViewModel : public GUI::Common::BindableBase {
    Q_OBJECT
    Q_PROPERTY(QObject* Items READ ItemsObject NOTIFY ItemsChanged)
    Q_PROPERTY(
        QObject* SelectedFile READ SelectedFileObject WRITE SetSelectedFileObject NOTIFY SelectedFileChanged)
    Q_PROPERTY(int SortBy READ SortBy WRITE SetSortBy NOTIFY SortByChanged)
    Q_PROPERTY(bool IsOpened READ IsOpened NOTIFY IsOpenedChanged)
    Q_PROPERTY(bool IsInProgressState READ IsInProgressState NOTIFY IsInProgressStateChanged)
    Q_PROPERTY(bool FolderIsEmpty READ FolderIsEmpty NOTIFY FolderIsEmptyChanged)
    Q_PROPERTY(QString Path READ Path NOTIFY PathChanged)
    Q_PROPERTY(QString FolderName READ FolderName NOTIFY FolderNameChanged)
    Q_PROPERTY(QVariantList SortByCollection READ SortByCollection CONSTANT)
    Q_PROPERTY(QObject* OpenCommand READ OpenCommand CONSTANT)
    Q_PROPERTY(QObject* CancelCommand READ CancelCommand CONSTANT)
    Q_PROPERTY(QObject* NavigateIntoFolderCommand READ NavigateIntoFolderCommand CONSTANT)
    Q_PROPERTY(QObject* NavigateToParentFolderCommand READ NavigateToParentFolderCommand CONSTANT)
public:
    static constexpr int SortByName = 1;
    static constexpr int SortByDate = 5;

    explicit CustomFilePickerViewModel(QObject* parent = nullptr);

    // Lists folder and calls onPicked once with the chosen file's path, or an
    // empty text when cancelled. A folder that cannot be listed is an
    // IOException (nothing is opened).
    void PickFileAsync(const QString& folder, std::function<void(QString)> onPicked);
    void NavigateTo(const QString& folder);
    void ConfirmSelection();
    void CancelPick();

    GUI::Common::ObservableCollection<GroupedItem>* Items() const { return items_; }
    QObject* ItemsObject() const { return items_; }
    GroupedItem* SelectedFile() const { return selectedFile_; }
    QObject* SelectedFileObject() const { return selectedFile_; }
    // Only a file becomes the selection; a folder leaves it as it is.
    void SetSelectedFileObject(QObject* item);
    int SortBy() const { return sortBy_; }
    void SetSortBy(int value);
    bool IsOpened() const { return isOpened_; }
    bool IsInProgressState() const { return isInProgressState_; }
    bool FolderIsEmpty() const { return folderIsEmpty_; }
    const QString& Path() const { return path_; }
    const QString& FolderName() const { return folderName_; }
    // The known parent of the current folder, or empty.
    const QString& ParentFolder() const { return parentFolder_; }
    QVariantList SortByCollection() const;

    QObject* OpenCommand() const;
    QObject* CancelCommand() const;
    QObject* NavigateIntoFolderCommand() const;
    QObject* NavigateToParentFolderCommand() const;
    Commands::Common::BaseCommand* Command(const char* name) const;

signals:
    void ItemsChanged();
    void SelectedFileChanged();
    void SortByChanged();
    void IsOpenedChanged();
    void IsInProgressStateChanged();
    void FolderIsEmptyChanged();
    void PathChanged();
    void FolderNameChanged();

private:
    void LoadFolder(const QString& folder);
    void Finish(const QString& path);

    GUI::Common::ObservableCollection<GroupedItem>* items_;
    GroupedItem* selectedFile_ = nullptr;
    int sortBy_ = SortByName;
    bool isOpened_ = false;
    bool isInProgressState_ = false;
    bool folderIsEmpty_ = false;
    QString path_;
    QString folderName_;
    QString currentFolder_;
    QString parentFolder_;
    std::function<void(QString)> pending_;
    Commands::Common::BaseCommand* open_;
    Commands::Common::BaseCommand* cancel_;
    Commands::Common::BaseCommand* into_;
    Commands::Common::BaseCommand* parent_;
};

} // namespace Kelvane::GUI::ViewModels
