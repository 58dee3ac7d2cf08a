/*
 * Checks the two texts made from a failure: the short message and the full text with type names
 * and inner failures. Failures are wrapped by Ptr and compared with exact strings, apart from a
 * standard nested exception.
 */
#include "platform/ExceptionExtensions.hpp"
#include "platform/AggregateException.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using Kelvane::Platform::AggregateException;
using Kelvane::Platform::ExceptionExtensions;
using Kelvane::Platform::InvalidOperationException;

namespace {

// The parameter type is deduced, so make_exception_ptr copies the concrete class and its type name
// survives.
std::exception_ptr Ptr(const auto& e) {
    return std::make_exception_ptr(e);
}

} // namespace

TEST(ExceptionExtensionsTest, MessageTextIsTheLabelOfAFailure) {
    struct Case {
        const char* name;
        std::exception_ptr failure;
        std::string expected;
    };
    // An aggregate joins the messages of its inner failures with line breaks, so the empty second
    // one leaves a blank line in "first\n\nthird". InvalidOperationException shows its own message
    // and leaves out the inner one.
    const Case cases[] = {
        {"none", nullptr, ""},
        {"plain", Ptr(std::runtime_error("disk full")), "disk full"},
        {"own kind", Ptr(InvalidOperationException("wrong state", Ptr(std::runtime_error("inner")))),
         "wrong state"},
        {"aggregate",
         Ptr(AggregateException({Ptr(std::runtime_error("first")), Ptr(std::logic_error("")),
                                 Ptr(std::runtime_error("third"))})),
         "first\n\nthird"},
        {"empty aggregate", Ptr(AggregateException({})), ""},
        {"not a std::exception", Ptr(42), "Unknown exception"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ExceptionExtensions::GetMessageText(c.failure), c.expected) << c.name;
}

TEST(ExceptionExtensionsTest, FullTextNamesTypesAndEveryInnerFailure) {
    const auto failure = Ptr(InvalidOperationException(
        "outer", Ptr(AggregateException({Ptr(std::runtime_error("a")), Ptr(std::out_of_range("b"))}))));
    EXPECT_EQ(ExceptionExtensions::GetFullText(failure),
              "Kelvane::Platform::InvalidOperationException: outer\n"
              " ---> Kelvane::Platform::AggregateException: One or more errors occurred.\n"
              " ---> std::runtime_error: a\n"
              " ---> std::out_of_range: b");
    EXPECT_EQ(ExceptionExtensions::GetMessageText(failure, true), ExceptionExtensions::GetFullText(failure));
    EXPECT_EQ(ExceptionExtensions::GetFullText(nullptr), "");

    try {
        try {
            throw std::runtime_error("cause");
        } catch (...) {
            // throw_with_nested attaches the exception being handled, so it must be called inside
            // the catch block. The object thrown has a type chosen by the library, which is why
            // the check below searches for part of the text.
            std::throw_with_nested(std::logic_error("wrapper"));
        }
    } catch (const std::exception& e) {
        const std::string text = ExceptionExtensions::GetFullText(e);
        EXPECT_NE(text.find("wrapper\n ---> std::runtime_error: cause"), std::string::npos) << text;
    }
}
