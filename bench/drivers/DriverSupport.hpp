// What the command-line drivers share.
#pragma once

#include "platform/Exceptions.hpp"

#include <exception>
#include <string>

namespace Kelvane::Drivers {

// The failure and every cause inside it, outermost first, joined by ": ".
inline std::string Reason(std::exception_ptr failure) {
    std::string text;
    while (failure) {
        std::exception_ptr inner;
        std::string message;
        try {
            std::rethrow_exception(failure);
        } catch (const Platform::Exception& e) {
            message = e.what();
            inner = e.InnerException();
        } catch (const std::exception& e) {
            message = e.what();
        } catch (...) {
            message = "unknown failure";
        }
        if (!message.empty())
            text += (text.empty() ? "" : ": ") + message;
        failure = inner;
    }
    return text;
}

} // namespace Kelvane::Drivers
