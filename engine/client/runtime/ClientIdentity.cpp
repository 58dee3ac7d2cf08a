/*
 * Derives the client's name and peer id prefix from the version numbers the build defines. Each
 * text is made on first use and kept in a function-local static, whose initialisation is
 * thread-safe, so the returned references stay valid until static destruction.
 */
#include "engine/client/runtime/ClientIdentity.hpp"

#include <fmt/format.h>

#ifndef HALVORN_VERSION_MAJOR
#define HALVORN_VERSION_MAJOR 0
#endif
#ifndef HALVORN_VERSION_MINOR
#define HALVORN_VERSION_MINOR 0
#endif
#ifndef HALVORN_VERSION_PATCH
#define HALVORN_VERSION_PATCH 0
#endif
#ifndef HALVORN_VERSION_TWEAK
#define HALVORN_VERSION_TWEAK 0
#endif

namespace Kelvane::Client {

namespace {

// CMake leaves a missing version component empty; "+ 0" turns that into 0.
constexpr std::uint16_t Component(long value) {
    return static_cast<std::uint16_t>(value);
}

} // namespace

// The return type is written in full because inside the class the bare name means this function.
const Kelvane::Client::PackageVersion& ClientIdentity::PackageVersion() {
    static const Kelvane::Client::PackageVersion version{
        Component(HALVORN_VERSION_MAJOR + 0), Component(HALVORN_VERSION_MINOR + 0),
        Component(HALVORN_VERSION_PATCH + 0), Component(HALVORN_VERSION_TWEAK + 0)};
    return version;
}

const std::string& ClientIdentity::ClientVersion() {
    static const std::string text = [] {
        const auto& version = PackageVersion();
        return fmt::format("Halvorn Orrindale {}.{}.{}", version.Major, version.Minor, version.Build);
    }();
    return text;
}

const std::string& ClientIdentity::ClientPrefix() {
    static const std::string prefix = CreateClientPrefix(PackageVersion());
    return prefix;
}

std::string ClientIdentity::CreateClientPrefix(const Kelvane::Client::PackageVersion& version) {
    std::string digits =
        fmt::format("{}{}{}{}", version.Major, version.Minor, version.Build, version.Revision);
    digits.resize(4, '0');
    return fmt::format("-KV{}-", digits);
}

} // namespace Kelvane::Client
