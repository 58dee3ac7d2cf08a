/*
 * Browses folders on behalf of one pending pick. PickFileAsync stores the caller's callback, and
 * Finish closes the view and hands that callback a path or an empty text. All navigation ends in
 * LoadFolder, which rebuilds the tiles and publishes Path. The PropertyChanged handler set up in
 * the constructor reacts to that by working out the parent folder, and it also reloads the folder
 * when the sort order changes.
 */
#include "gui/viewmodels/CustomFilePickerViewModel.hpp"

#include "gui/commands/RelayCommand.hpp"
#include "gui/common/Resources.hpp"
#include "platform/Exceptions.hpp"

#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <algorithm>

namespace Kelvane::GUI::ViewModels {

using Commands::Common::RelayCommand;

namespace {
// Not every file system records a birth time, so the modification time stands in. Sorting and the
// date shown on a tile both use this value and therefore agree.
QDateTime Created(const QFileInfo& info) {
    const QDateTime birth = info.birthTime();
    return birth.isValid() ? birth : info.lastModified();
}
} // namespace

CustomFilePickerViewModel::CustomFilePickerViewModel(QObject* parent)
    : BindableBase(parent), items_(new GUI::Common::ObservableCollection<GroupedItem>(this)) {
    open_ = new RelayCommand([this](const QVariant&) { ConfirmSelection(); },
                             [this](const QVariant&) { return selectedFile_ != nullptr; }, this);
    cancel_ = new RelayCommand([this](const QVariant&) { CancelPick(); }, {}, this);
    into_ = new RelayCommand(
        [this](const QVariant& parameter) {
            // The parameter may be a tile or a plain path text. A file's tile matches neither
            // branch, so invoking the command on it does nothing.
            if (auto* item = qobject_cast<GroupedItem*>(parameter.value<QObject*>());
                item && !item->IsFileItem())
                NavigateTo(item->Path());
            else if (parameter.typeId() == QMetaType::QString)
                NavigateTo(parameter.toString());
        },
        {}, this);
    parent_ = new RelayCommand([this](const QVariant&) { NavigateTo(parentFolder_); },
                               [this](const QVariant&) { return !parentFolder_.isEmpty(); }, this);
    // Keeps derived state in step with the properties. A change of SortBy before the first folder
    // has been loaded triggers no listing, because currentFolder_ is still empty.
    connect(this, &BindableBase::PropertyChanged, this, [this](const QString& name) {
        if (name == "SelectedFile")
            open_->RaiseCanExecuteChanged();
        else if (name == "Path") {
            // For "/data/films" the parent is "/data". For the root the parent equals the path
            // itself, so parentFolder_ becomes empty and the parent command is disabled.
            const QFileInfo info(path_);
            const QString parent = info.dir().absolutePath();
            parentFolder_ = (parent != path_ && QFileInfo(parent).isDir()) ? parent : QString();
            parent_->RaiseCanExecuteChanged();
        } else if (name == "SortBy" && !currentFolder_.isEmpty())
            LoadFolder(currentFolder_);
    });
}

QObject* CustomFilePickerViewModel::OpenCommand() const {
    return open_;
}
QObject* CustomFilePickerViewModel::CancelCommand() const {
    return cancel_;
}
QObject* CustomFilePickerViewModel::NavigateIntoFolderCommand() const {
    return into_;
}
QObject* CustomFilePickerViewModel::NavigateToParentFolderCommand() const {
    return parent_;
}

// Looks a command up by its property name and gives null for an unknown one.
Commands::Common::BaseCommand* CustomFilePickerViewModel::Command(const char* name) const {
    const QString n = QString::fromLatin1(name);
    if (n == "OpenCommand")
        return open_;
    if (n == "CancelCommand")
        return cancel_;
    if (n == "NavigateIntoFolderCommand")
        return into_;
    if (n == "NavigateToParentFolderCommand")
        return parent_;
    return nullptr;
}

QVariantList CustomFilePickerViewModel::SortByCollection() const {
    return {QVariantMap{{"Text", GUI::Common::Resources::GetString("CustomFilePicker_SortByName")},
                        {"Value", SortByName}},
            QVariantMap{{"Text", GUI::Common::Resources::GetString("CustomFilePicker_SortByDate")},
                        {"Value", SortByDate}}};
}

// Null, or an object that is not a tile, clears the selection.
void CustomFilePickerViewModel::SetSelectedFileObject(QObject* item) {
    auto* grouped = qobject_cast<GroupedItem*>(item);
    if (grouped != nullptr && !grouped->IsFileItem())
        return;
    if (grouped == selectedFile_)
        return;
    selectedFile_ = grouped;
    OnPropertyChanged("SelectedFile");
}

void CustomFilePickerViewModel::SetSortBy(int value) {
    SetProperty(sortBy_, value, "SortBy");
}

void CustomFilePickerViewModel::PickFileAsync(const QString& folder, std::function<void(QString)> onPicked) {
    pending_ = std::move(onPicked);
    items_->Clear();
    SetProperty(isOpened_, true, "IsOpened");
    if (!QFileInfo(folder).isDir()) {
        // The callback gets its empty text before the exception leaves, so the caller sees both
        // and no pick stays pending.
        Finish(QString());
        throw Platform::IOException("The folder cannot be opened: " + folder.toStdString());
    }
    NavigateTo(folder);
}

void CustomFilePickerViewModel::NavigateTo(const QString& folder) {
    LoadFolder(folder);
}

void CustomFilePickerViewModel::LoadFolder(const QString& folder) {
    SetProperty(isInProgressState_, true, "IsInProgressState");
    // The argument may refer to parentFolder_ or currentFolder_, which are reassigned further
    // down, so it must not be read after this line.
    const QDir dir(folder);
    currentFolder_ = dir.absolutePath();
    // The handler from the constructor reads path_ to find the parent folder.
    SetProperty(path_, currentFolder_, "Path");
    QFileInfoList files =
        dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Unsorted);
    // Folders are listed by name whatever SortBy says; the chosen order affects files only.
    const QFileInfoList folders =
        dir.entryInfoList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    // Any value other than SortByName sorts by date, oldest first. The sort is stable, so files
    // with equal keys keep their listing order.
    if (sortBy_ == SortByName)
        std::stable_sort(files.begin(), files.end(), [](const QFileInfo& a, const QFileInfo& b) {
            return QString::localeAwareCompare(a.fileName(), b.fileName()) < 0;
        });
    else
        std::stable_sort(files.begin(), files.end(),
                         [](const QFileInfo& a, const QFileInfo& b) { return Created(a) < Created(b); });
    SetProperty(folderName_, dir.dirName(), "FolderName");
    // The selected tile is about to be deleted, so the selection is dropped and announced first.
    selectedFile_ = nullptr;
    OnPropertyChanged("SelectedFile");
    // A copy, because Reset replaces the collection's contents and the old tiles still have to be
    // deleted afterwards.
    const QList<QObject*> old = items_->Items();
    QList<QObject*> grouped;
    for (const QFileInfo& info : folders)
        grouped.push_back(new GroupedItem(false, info.fileName(), info.absoluteFilePath(), QString(), this));
    for (const QFileInfo& info : files)
        grouped.push_back(new GroupedItem(true, info.fileName(), info.absoluteFilePath(),
                                          QLocale().toString(Created(info), QLocale::ShortFormat), this));
    items_->Reset(grouped);
    // Deletion is deferred because the running command may have been started with one of these
    // tiles, whose path is still referenced up the call stack.
    for (QObject* item : old)
        item->deleteLater();
    emit ItemsChanged();
    SetProperty(folderIsEmpty_, grouped.isEmpty(), "FolderIsEmpty");
    SetProperty(isInProgressState_, false, "IsInProgressState");
}

void CustomFilePickerViewModel::ConfirmSelection() {
    Finish(selectedFile_ ? selectedFile_->Path() : QString());
}

void CustomFilePickerViewModel::CancelPick() {
    Finish(QString());
}

void CustomFilePickerViewModel::Finish(const QString& path) {
    // Taking the callback out first means it runs at most once, and a new pick started from inside
    // it keeps its own callback.
    auto pending = std::move(pending_);
    pending_ = nullptr;
    SetProperty(isOpened_, false, "IsOpened");
    if (pending)
        pending(path);
}

} // namespace Kelvane::GUI::ViewModels
