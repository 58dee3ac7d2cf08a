/*
 * Gives the platform's own socket error numbers a category with message texts and std::errc
 * counterparts, and moves asio's system errors into the standard category so that callers can
 * compare them.
 */
#include "platform/SocketError.hpp"

#include <asio/error.hpp>

#include <string>

namespace Kelvane::Platform {

namespace {

class Category final : public std::error_category {
public:
    const char* name() const noexcept override { return "socket"; }

    std::string message(int value) const override {
        switch (static_cast<SocketError>(value)) {
        case SocketError::Success:
            return "The operation completed successfully";
        case SocketError::NotConnected:
            return "A request to send or receive data was disallowed because the socket is not connected";
        }
        return "Socket error " + std::to_string(value);
    }

    std::error_condition default_error_condition(int value) const noexcept override {
        switch (static_cast<SocketError>(value)) {
        case SocketError::Success:
            return {};
        case SocketError::NotConnected:
            // Comparing an error code with std::errc goes through this condition, so 10057 matches
            // not_connected although it is no errno value.
            return std::errc::not_connected;
        }
        return {value, *this};
    }
};

} // namespace

const std::error_category& SocketErrorCategory() noexcept {
    // Categories are compared by address, so the whole program must share this one instance.
    static const Category category;
    return category;
}

std::error_code ToSystemError(const std::error_code& asioError) noexcept {
    if (asioError.category() == asio::error::get_system_category())
        return {asioError.value(), std::system_category()};
    return asioError;
}

} // namespace Kelvane::Platform
