// The engine's configuration: one object per engine, given to the ClientEngine
// and held by it, read at every use so that a change made by the app takes
// effect at the next read. The app's saved settings class derives from it and
// overrides the five virtual properties with plain accessors of its own.
//
// The app writes from its own threads while the engine's loops read, so every
// one-word field is an atomic and the texts and endpoints sit behind a lock.
// Copying takes a snapshot of every value.
#pragma once

#include "engine/client/encryption/EncryptionTypes.hpp"
#include "platform/IPAddress.hpp"
#include "platform/IPEndPoint.hpp"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

namespace Kelvane::Client {

class EngineSettings {
public:
    // Every value left out takes its default; nothing is validated.
    EngineSettings(std::string savePath, int listenPort, int globalMaxConnections = 150,
                   int maxHalfOpenConnections = 5, int globalMaxDownloadSpeed = 0,
                   int globalMaxUploadSpeed = 0,
                   Encryption::EncryptionTypes allowedEncryption = Encryption::EncryptionTypes::All,
                   bool preferEncryption = false);
    EngineSettings(const EngineSettings& other);
    EngineSettings& operator=(const EngineSettings& other);
    virtual ~EngineSettings() = default;

    // Overridable: the engine needs only that they read and write their value
    // with no side effects. Speeds are bytes per second, 0 = unlimited.
    virtual int GlobalMaxDownloadSpeed() const;
    virtual void SetGlobalMaxDownloadSpeed(int value);
    virtual int GlobalMaxUploadSpeed() const;
    virtual void SetGlobalMaxUploadSpeed(int value);
    virtual int ListenPort() const;
    virtual void SetListenPort(int value);
    virtual bool PreferEncryption() const;
    virtual void SetPreferEncryption(bool value);
    // The app's default download folder; the engine never reads it.
    virtual std::string SavePath() const;
    virtual void SetSavePath(std::string value);

    // The local address the peer listener binds to (Any by default), so that
    // engines on one machine can each own an address such as 127.0.0.x.
    Platform::IPAddress ListenAddress() const;
    void SetListenAddress(Platform::IPAddress value);
    // When present, trackers are told this address and port instead of the listener's port.
    std::optional<Platform::IPEndPoint> ReportedAddress() const;
    void SetReportedAddress(std::optional<Platform::IPEndPoint> value);

    std::atomic<bool> SuppressRedundantHaves{false};
    std::atomic<Encryption::EncryptionTypes> AllowedEncryption;
    std::atomic<int> GlobalMaxConnections;
    std::atomic<int> MaxHalfOpenConnections;
    std::atomic<int> MaxReadRate{0};  // bytes per second, 0 = unlimited
    std::atomic<int> MaxWriteRate{0}; // bytes per second, 0 = unlimited
    // Threads a hash check reads and hashes pieces on at once; 0 = one per core.
    std::atomic<int> HashThreads{0};

    // Equal when the connection limits, speed limits, listen port, allowed
    // encryption and save path are; the other values do not take part.
    bool operator==(const EngineSettings& other) const;
    std::size_t GetHashCode() const;

private:
    std::atomic<int> globalMaxDownloadSpeed_;
    std::atomic<int> globalMaxUploadSpeed_;
    std::atomic<int> listenPort_;
    std::atomic<bool> preferEncryption_;

    mutable std::mutex mutex_; // guards the values below
    std::string savePath_;
    Platform::IPAddress listenAddress_ = Platform::IPAddress::Any;
    std::optional<Platform::IPEndPoint> reportedAddress_;
};

} // namespace Kelvane::Client

template <> struct std::hash<Kelvane::Client::EngineSettings> {
    std::size_t operator()(const Kelvane::Client::EngineSettings& settings) const {
        return settings.GetHashCode();
    }
};
