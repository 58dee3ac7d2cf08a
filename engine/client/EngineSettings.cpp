/*
 * Stores the engine's limits, addresses and save path for threads that read while others write.
 * One-word values live in atomics; the path and the two addresses share one mutex and leave it
 * only as copies. Copying, comparing and hashing read through the virtual accessors, so a derived
 * object counts with the values it reports. Equality and hash cover the same values and have to be
 * changed together.
 */
#include "engine/client/EngineSettings.hpp"

#include "engine/client/AtomicFields.hpp"

#include <cstdint>
#include <functional>
#include <utility>

namespace Kelvane::Client {

using Encryption::EncryptionTypes;

// Arguments go straight into the fields, past the virtual setters; what has no parameter here,
// such as the disk rates or the listen address, keeps the initializer of its declaration.
EngineSettings::EngineSettings(std::string savePath, int listenPort, int globalMaxConnections,
                               int maxHalfOpenConnections, int globalMaxDownloadSpeed,
                               int globalMaxUploadSpeed, EncryptionTypes allowedEncryption,
                               bool preferEncryption)
    : AllowedEncryption(allowedEncryption), GlobalMaxConnections(globalMaxConnections),
      MaxHalfOpenConnections(maxHalfOpenConnections), globalMaxDownloadSpeed_(globalMaxDownloadSpeed),
      globalMaxUploadSpeed_(globalMaxUploadSpeed), listenPort_(listenPort),
      preferEncryption_(preferEncryption), savePath_(std::move(savePath)) {}

// A copy is a snapshot of what `other` reports, through its accessors, so a
// copy of a derived settings object carries the values it actually serves.
EngineSettings::EngineSettings(const EngineSettings& other)
    : EngineSettings(other.SavePath(), other.ListenPort()) {
    *this = other;
}

EngineSettings& EngineSettings::operator=(const EngineSettings& other) {
    if (this == &other)
        return *this;
    // Read everything first: the two locks are never held together.
    std::string savePath = other.SavePath();
    Platform::IPAddress listenAddress = other.ListenAddress();
    std::optional<Platform::IPEndPoint> reportedAddress = other.ReportedAddress();

    // Atomics have no copy of their own, so each is named here. A new public atomic has to join
    // the list, or a copy would keep the constructor's default.
    CopyAtomicFields(*this, other, &EngineSettings::SuppressRedundantHaves,
                     &EngineSettings::AllowedEncryption, &EngineSettings::GlobalMaxConnections,
                     &EngineSettings::MaxHalfOpenConnections, &EngineSettings::MaxReadRate,
                     &EngineSettings::MaxWriteRate, &EngineSettings::HashThreads);
    // These are stored in the base's own fields, not through the setters, so a derived class that
    // keeps them elsewhere has to copy them itself.
    globalMaxDownloadSpeed_ = other.GlobalMaxDownloadSpeed();
    globalMaxUploadSpeed_ = other.GlobalMaxUploadSpeed();
    listenPort_ = other.ListenPort();
    preferEncryption_ = other.PreferEncryption();

    // The accessors above have already released the other object's mutex, so two threads running a
    // = b and b = a can't deadlock.
    std::lock_guard lock(mutex_);
    savePath_ = std::move(savePath);
    listenAddress_ = std::move(listenAddress);
    reportedAddress_ = std::move(reportedAddress);
    return *this;
}

int EngineSettings::GlobalMaxDownloadSpeed() const {
    return globalMaxDownloadSpeed_;
}
void EngineSettings::SetGlobalMaxDownloadSpeed(int value) {
    globalMaxDownloadSpeed_ = value;
}
int EngineSettings::GlobalMaxUploadSpeed() const {
    return globalMaxUploadSpeed_;
}
void EngineSettings::SetGlobalMaxUploadSpeed(int value) {
    globalMaxUploadSpeed_ = value;
}
int EngineSettings::ListenPort() const {
    return listenPort_;
}
void EngineSettings::SetListenPort(int value) {
    listenPort_ = value;
}
bool EngineSettings::PreferEncryption() const {
    return preferEncryption_;
}
void EngineSettings::SetPreferEncryption(bool value) {
    preferEncryption_ = value;
}

std::string EngineSettings::SavePath() const {
    std::lock_guard lock(mutex_);
    return savePath_;
}

void EngineSettings::SetSavePath(std::string value) {
    std::lock_guard lock(mutex_);
    savePath_ = std::move(value);
}

Platform::IPAddress EngineSettings::ListenAddress() const {
    std::lock_guard lock(mutex_);
    return listenAddress_;
}

void EngineSettings::SetListenAddress(Platform::IPAddress value) {
    std::lock_guard lock(mutex_);
    listenAddress_ = std::move(value);
}

// Copied whole under the lock, so a reader can't get the address of one endpoint with the port of
// another.
std::optional<Platform::IPEndPoint> EngineSettings::ReportedAddress() const {
    std::lock_guard lock(mutex_);
    return reportedAddress_;
}

void EngineSettings::SetReportedAddress(std::optional<Platform::IPEndPoint> value) {
    std::lock_guard lock(mutex_);
    reportedAddress_ = std::move(value);
}

bool EngineSettings::operator==(const EngineSettings& other) const {
    if (this == &other)
        return true;
    return GlobalMaxConnections.load() == other.GlobalMaxConnections.load() &&
           GlobalMaxDownloadSpeed() == other.GlobalMaxDownloadSpeed() &&
           MaxHalfOpenConnections.load() == other.MaxHalfOpenConnections.load() &&
           GlobalMaxUploadSpeed() == other.GlobalMaxUploadSpeed() && ListenPort() == other.ListenPort() &&
           AllowedEncryption.load() == other.AllowedEncryption.load() && SavePath() == other.SavePath();
}

// The terms are simply added: 150 connections with 5 half-open and 5 with 150 both contribute 155,
// and operator== tells them apart. While an object is a key in a hash container, these values must
// not change.
std::size_t EngineSettings::GetHashCode() const {
    // Unsigned, so the sum wraps instead of overflowing.
    const auto word = [](int value) { return static_cast<std::size_t>(static_cast<std::uint32_t>(value)); };
    return word(GlobalMaxConnections) + word(GlobalMaxDownloadSpeed()) + word(MaxHalfOpenConnections) +
           word(GlobalMaxUploadSpeed()) + word(ListenPort()) +
           std::hash<std::int32_t>{}(static_cast<std::int32_t>(AllowedEncryption.load())) +
           std::hash<std::string>{}(SavePath());
}

} // namespace Kelvane::Client
