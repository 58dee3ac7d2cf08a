/*
 * Flattens a live manager into plain values in a single pass, so the row code needs no pointer
 * back into the engine. The piece counts, the torrent's metadata and the monitor's totals are each
 * copied only when the manager has them. Otherwise the struct's defaults stay, and the Has flags
 * let a reader tell absent data from a real zero.
 */
#include "gui/viewmodels/TorrentItemSnapshot.hpp"

#include "engine/client/TorrentManager.hpp"
#include "engine/client/peers/PeerManager.hpp"
#include "engine/client/rates/ConnectionMonitor.hpp"
#include "engine/common/BitField.hpp"
#include "engine/common/Torrent.hpp"
#include "engine/common/TorrentFile.hpp"

namespace Kelvane::GUI::Data {

TorrentItemSnapshot TorrentItemSnapshot::Take(Client::TorrentManager& manager) {
    TorrentItemSnapshot s;
    s.Name = manager.Name();
    s.State = manager.State();
    s.QueuedPriority = manager.QueueOrder();
    if (const auto& bitfield = manager.Bitfield()) {
        s.TrueCount = bitfield->TrueCount();
        s.BitLength = bitfield->Length();
    }
    // Without a torrent, Size stays 0 and HasFiles false, so an empty Files list is not mistaken
    // for a torrent that has no files.
    if (const auto& torrent = manager.Torrent()) {
        s.HasTorrent = true;
        s.Size = torrent->Size();
        s.HasFiles = true;
        s.Files.reserve(torrent->Files().size());
        for (const auto& file : torrent->Files()) {
            File f;
            f.Priority = file->Priority();
            f.Length = file->Length();
            f.HasBitField = true;
            f.TrueCount = file->BitField().TrueCount();
            f.BitLength = file->BitField().Length();
            s.Files.push_back(f);
        }
    }
    // The length test matters: with no bitfield both counts are 0, and equality alone would call
    // the row complete. 120 of 120 pieces is complete, 0 of 0 is not.
    s.Complete = s.BitLength > 0 && s.TrueCount == s.BitLength;
    if (const auto& monitor = manager.Monitor()) {
        s.DataReceived = monitor->DataBytesDownloaded();
        s.DataSent = monitor->DataBytesUploaded();
        s.ProtocolSent = monitor->ProtocolBytesUploaded();
        s.DownloadRate = monitor->DownloadSpeed();
        s.UploadRate = monitor->UploadSpeed();
    }
    // On the engine loop the counts run inline.
    s.HasPeers = true;
    s.Seeds = manager.Peers().Seeds();
    s.Leechers = manager.Peers().Leechers();
    s.Available = static_cast<int>(manager.Peers().AvailablePeers.size());
    return s;
}

} // namespace Kelvane::GUI::Data
