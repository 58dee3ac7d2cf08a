// Texts of failures for logs and reports. GetFullText is "the full text" that
// log lines carry: type, message and every inner failure. GetMessageText is the
// short label of the app's "error" usage events.
#pragma once

#include <exception>
#include <string>

namespace Kelvane::Platform {

class ExceptionExtensions {
public:
    // Empty for no failure; for an AggregateException the messages of its inner
    // failures, one per line; otherwise the failure's message. With detail,
    // the full text instead.
    static std::string GetMessageText(const std::exception_ptr& failure, bool detail = false);

    // "<type>: <message>", then " ---> " and the full text of each inner
    // failure (Exception::InnerException, AggregateException's list, or a
    // std::nested_exception), each on its own line. "" for no failure.
    static std::string GetFullText(const std::exception_ptr& failure);
    static std::string GetFullText(const std::exception& failure);

    // The message alone: what() of a standard exception, a fixed text otherwise.
    static std::string GetMessage(const std::exception_ptr& failure);
};

} // namespace Kelvane::Platform
