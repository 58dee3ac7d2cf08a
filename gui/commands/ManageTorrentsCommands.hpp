// The commands of the torrent list page. The row commands act on their
// parameter when it is a row (the context menu, a row button) and on the
// selection otherwise (the app bar), and are enabled only when some target can
// be acted on in its current state: Start for a stopped or paused torrent,
// Stop for one that runs, Pause for one downloading or seeding. Work goes to
// the TorrentController, whose operations run on the worker pool; nothing here
// waits for the engine on the GUI thread, results come back as posted work.
#pragma once

#include "gui/commands/BaseCommand.hpp"
#include "gui/commands/IManageTorrentsViewModel.hpp"

#include <QList>
#include <memory>
#include <vector>

namespace Kelvane::Client {
class TorrentManager;
}
namespace Kelvane::GUI::Data {
class TorrentItem;
}

namespace Kelvane::GUI::DataModel {

class BaseManageTorrentsCommand : public Commands::Common::BaseCommand {
    Q_OBJECT
public:
    explicit BaseManageTorrentsCommand(IManageTorrentsViewModel* viewModel);

    // Some target can be acted on.
    bool CanExecute(const QVariant& parameter) override;
    // The parameter's row alone, else the selection in selection order.
    QList<Data::TorrentItem*> GetTargetTorrents(const QVariant& parameter) const;
    // The managers of the targets this command can act on, in the same order.
    std::vector<std::shared_ptr<Client::TorrentManager>> GetTargetManagers(const QVariant& parameter) const;
    Data::TorrentItem* RowOf(const QVariant& parameter) const { return viewModel_->RowOf(parameter); }

protected:
    virtual bool CanActOn(const Data::TorrentItem& row) const;
    IManageTorrentsViewModel* viewModel_;
};

class StartCommand : public BaseManageTorrentsCommand {
    Q_OBJECT
public:
    using BaseManageTorrentsCommand::BaseManageTorrentsCommand;
    void Execute(const QVariant& parameter) override;

protected:
    bool CanActOn(const Data::TorrentItem& row) const override;
};

class StopCommand : public BaseManageTorrentsCommand {
    Q_OBJECT
public:
    using BaseManageTorrentsCommand::BaseManageTorrentsCommand;
    void Execute(const QVariant& parameter) override;

protected:
    bool CanActOn(const Data::TorrentItem& row) const override;
};

class PauseCommand : public BaseManageTorrentsCommand {
    Q_OBJECT
public:
    using BaseManageTorrentsCommand::BaseManageTorrentsCommand;
    void Execute(const QVariant& parameter) override;

protected:
    bool CanActOn(const Data::TorrentItem& row) const override;
};

// Asks "torrent only", "torrent and data" or "do not delete".
class DeleteCommand : public BaseManageTorrentsCommand {
    Q_OBJECT
public:
    using BaseManageTorrentsCommand::BaseManageTorrentsCommand;
    void Execute(const QVariant& parameter) override;
};

// Exactly one complete torrent (the parameter's row, else the one selected
// row): stopped first, then its one file opened, or the file picker shown
// on its folder.
class OpenCommand : public BaseManageTorrentsCommand {
    Q_OBJECT
public:
    using BaseManageTorrentsCommand::BaseManageTorrentsCommand;
    bool CanExecute(const QVariant& parameter) override;
    void Execute(const QVariant& parameter) override;
    // The torrent's folder: the first file's full path without its path in
    // the torrent (compared without regard to case), trailing slashes removed.
    static QString TorrentFolder(const QString& fullPath, const QString& path);

private:
    void OpenStopped(const std::shared_ptr<Client::TorrentManager>& manager);
};

// One torrent with metadata (the parameter's row, or the one selected row).
class NavigateToDetailsCommand : public BaseManageTorrentsCommand {
    Q_OBJECT
public:
    using BaseManageTorrentsCommand::BaseManageTorrentsCommand;
    bool CanExecute(const QVariant& parameter) override;
    void Execute(const QVariant& parameter) override;
};

class OpenFolderCommand : public BaseManageTorrentsCommand {
    Q_OBJECT
public:
    using BaseManageTorrentsCommand::BaseManageTorrentsCommand;
    bool CanExecute(const QVariant& parameter) override;
    void Execute(const QVariant& parameter) override;
};

// Moves a waiting torrent one place up (Up) or down the start queue by
// swapping queue numbers with its neighbour.
class QueuePriorityCommand : public BaseManageTorrentsCommand {
    Q_OBJECT
public:
    QueuePriorityCommand(IManageTorrentsViewModel* viewModel, bool up);
    bool CanExecute(const QVariant& parameter) override;
    void Execute(const QVariant& parameter) override;
    void SetOther(QueuePriorityCommand* other) { other_ = other; }

private:
    std::shared_ptr<Client::TorrentManager> Target(const QVariant& parameter) const;
    bool up_;
    QueuePriorityCommand* other_ = nullptr;
};

// Commands without targets.
class PageCommand : public Commands::Common::BaseCommand {
    Q_OBJECT
public:
    enum class Kind { Add, AddMagnet, Search, Exit, ShowErrorDetails, SortBy, NavigateToSettingsPage };
    PageCommand(IManageTorrentsViewModel* viewModel, Kind kind);
    bool CanExecute(const QVariant& parameter) override;
    void Execute(const QVariant& parameter) override;

    // Finishes a torrent loaded from a .torrent file: registered and started
    // (or queued) by the controller, its settings saved.
    static void OpenLoadedTorrent(IManageTorrentsViewModel* viewModel,
                                  const std::shared_ptr<Client::TorrentManager>& manager);
    // The text of a failure for the user: the resource text when the message
    // is a resource key, else the message.
    static QString FailureText(const std::exception_ptr& failure);

private:
    IManageTorrentsViewModel* viewModel_;
    Kind kind_;
};

} // namespace Kelvane::GUI::DataModel
