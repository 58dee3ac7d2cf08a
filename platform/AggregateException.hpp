// Several failures reported as one: the failure of work that waited on more
// than one task. Its message is fixed; the failures themselves are the inner
// exceptions, in the order they happened or were collected.
#pragma once

#include "platform/Exceptions.hpp"

#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace Kelvane::Platform {

class AggregateException : public Exception {
public:
    explicit AggregateException(std::vector<std::exception_ptr> innerExceptions,
                                const std::string& message = "One or more errors occurred.")
        : Exception(message, innerExceptions.empty() ? nullptr : innerExceptions.front()),
          innerExceptions_(std::move(innerExceptions)) {}

    const std::vector<std::exception_ptr>& InnerExceptions() const { return innerExceptions_; }

private:
    std::vector<std::exception_ptr> innerExceptions_;
};

} // namespace Kelvane::Platform
