/*
 * Turns exceptions into text, either the message alone or a chain of types and messages. An
 * exception_ptr can only be inspected by rethrowing it, so the methods rethrow and catch to reach
 * the object, with a fixed text for anything not derived from std::exception. The full text comes
 * from two FullText overloads that call each other, one unwrapping the pointer and the other
 * writing the line and descending into inner failures.
 */
#include "platform/ExceptionExtensions.hpp"

#include "platform/AggregateException.hpp"
#include "platform/Exceptions.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>
#include <vector>

namespace Kelvane::Platform {

namespace {

constexpr const char* UnknownFailure = "Unknown exception";

// Inner failures nest at most this deep in a text; a cycle of exception_ptrs
// (possible with nested_exception tricks) must not recurse for ever.
constexpr int MaxDepth = 16;

std::string TypeName(const std::type_info& type) {
    int status = 0;
    // __cxa_demangle returns a malloc'd buffer, hence std::free as the deleter. When it fails, the
    // mangled name is used.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

// The first match wins, so an aggregate reports its whole list. An Exception without an inner
// failure still falls through to the nested_exception test.
std::vector<std::exception_ptr> InnerFailures(const std::exception& failure) {
    if (const auto* aggregate = dynamic_cast<const AggregateException*>(&failure))
        return aggregate->InnerExceptions();
    if (const auto* own = dynamic_cast<const Exception*>(&failure)) {
        if (own->InnerException())
            return {own->InnerException()};
    }
    if (const auto* nested = dynamic_cast<const std::nested_exception*>(&failure)) {
        if (nested->nested_ptr())
            return {nested->nested_ptr()};
    }
    return {};
}

std::string FullText(const std::exception_ptr& failure, int depth);

std::string FullText(const std::exception& failure, int depth) {
    std::string text = TypeName(typeid(failure)) + ": " + failure.what();
    // The outermost failure has depth 0, so one chain shows at most 17 failures, depths 0 to 16.
    if (depth >= MaxDepth)
        return text;
    for (const auto& inner : InnerFailures(failure)) {
        text += "\n ---> ";
        text += FullText(inner, depth + 1);
    }
    return text;
}

std::string FullText(const std::exception_ptr& failure, int depth) {
    if (!failure)
        return {};
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return FullText(e, depth);
    } catch (...) {
        return UnknownFailure;
    }
}

} // namespace

std::string ExceptionExtensions::GetFullText(const std::exception_ptr& failure) {
    return FullText(failure, 0);
}

std::string ExceptionExtensions::GetFullText(const std::exception& failure) {
    return FullText(failure, 0);
}

std::string ExceptionExtensions::GetMessage(const std::exception_ptr& failure) {
    if (!failure)
        return {};
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return UnknownFailure;
    }
}

std::string ExceptionExtensions::GetMessageText(const std::exception_ptr& failure, bool detail) {
    if (!failure)
        return {};
    if (detail)
        return GetFullText(failure);
    try {
        // The aggregate handler must stand before the std::exception one, which would otherwise
        // take it and return only its own message. Inner failures are not expanded further, and an
        // empty list gives an empty text.
        std::rethrow_exception(failure);
    } catch (const AggregateException& aggregate) {
        std::string text;
        const auto& inners = aggregate.InnerExceptions();
        for (std::size_t i = 0; i < inners.size(); ++i) {
            if (i > 0)
                text += '\n';
            text += GetMessage(inners[i]);
        }
        return text;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return UnknownFailure;
    }
}

} // namespace Kelvane::Platform
