// Socket errors that the platform layer itself decides, by their Winsock
// numbers (NotConnected is 10057). They live in their own error category, so
// they never mix with the operating system's errno values; each one compares
// equal to its std::errc counterpart:
//     catch (const SocketException& e) { if (e.Code() == std::errc::not_connected) ... }
#pragma once

#include <system_error>

namespace Kelvane::Platform {

enum class SocketError : int {
    Success = 0,
    NotConnected = 10057,
};

const std::error_category& SocketErrorCategory() noexcept;

inline std::error_code make_error_code(SocketError error) noexcept {
    return {static_cast<int>(error), SocketErrorCategory()};
}

// Standalone asio reports errno values in a category of its own, which never
// compares equal to std::errc. Every SocketException of the platform carries
// the value in std::system_category() instead; other categories (name lookup,
// this one) pass unchanged.
std::error_code ToSystemError(const std::error_code& asioError) noexcept;

} // namespace Kelvane::Platform

template <> struct std::is_error_code_enum<Kelvane::Platform::SocketError> : std::true_type {};
