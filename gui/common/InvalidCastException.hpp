// A value of the wrong type handed to a typed command or a converter.
#pragma once

#include "platform/Exceptions.hpp"

namespace Kelvane::GUI::Common {

class InvalidCastException : public Platform::Exception {
public:
    explicit InvalidCastException(const std::string& message) : Platform::Exception(message) {}
};

} // namespace Kelvane::GUI::Common
