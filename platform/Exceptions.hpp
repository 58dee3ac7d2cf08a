// The root of the system's exception hierarchy: the general failures that the
// platform layer and every layer above it raise. The engine's own kinds
// (TorrentException, ProtocolException, ...) derive from Exception in
// engine/common; BEncodingException derives from it in engine/bencoding.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace Kelvane::Platform {

// The platform's general exception: a message and an optional inner failure.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    // The inner failure may be a null pointer, which readers such as ExceptionExtensions take as
    // none.
    Exception(const std::string& message, std::exception_ptr inner)
        : std::runtime_error(message), inner_(std::move(inner)) {}

    // Returns a copy, which may outlive the exception; InnerException returns a reference into the
    // object and may not.
    const std::string Message() const { return what(); }
    const std::exception_ptr& InnerException() const { return inner_; }

private:
    std::exception_ptr inner_;
};

// Argument checks name the offending parameter.
class ArgumentException : public Exception {
public:
    // Without a parameter name, ParamName() is empty.
    explicit ArgumentException(const std::string& message, std::string paramName = {})
        : Exception(message), paramName_(std::move(paramName)) {}
    const std::string& ParamName() const { return paramName_; }

private:
    std::string paramName_;
};

// The single-argument constructor takes the parameter's name, not a message: passing "path" gives
// "Value cannot be null. (Parameter 'path')".
class ArgumentNullException : public ArgumentException {
public:
    explicit ArgumentNullException(const std::string& paramName)
        : ArgumentException("Value cannot be null. (Parameter '" + paramName + "')", paramName) {}
    // The name comes first here, the reverse of ArgumentException. Both are strings, so swapped
    // arguments still compile.
    ArgumentNullException(const std::string& paramName, const std::string& message)
        : ArgumentException(message, paramName) {}
};

class ArgumentOutOfRangeException : public ArgumentException {
public:
    explicit ArgumentOutOfRangeException(const std::string& paramName)
        : ArgumentException("Specified argument was out of the range of valid values. (Parameter '" +
                                paramName + "')",
                            paramName) {}
    // Takes the name first and then the message, as in ArgumentNullException.
    ArgumentOutOfRangeException(const std::string& paramName, const std::string& message)
        : ArgumentException(message, paramName) {}
};

class InvalidOperationException : public Exception {
public:
    using Exception::Exception;
};

// A handler for InvalidOperationException catches this too, so a handler that treats disposal
// differently must come before it.
class ObjectDisposedException : public InvalidOperationException {
public:
    explicit ObjectDisposedException(const std::string& objectName)
        : InvalidOperationException("Cannot access a disposed object. Object name: '" + objectName + "'."),
          objectName_(objectName) {}
    const std::string& ObjectName() const { return objectName_; }

private:
    std::string objectName_;
};

class NotSupportedException : public Exception {
public:
    using Exception::Exception;
};

class NotImplementedException : public Exception {
public:
    // Takes only a message, so this kind never carries an inner failure.
    explicit NotImplementedException(
        const std::string& message = "The method or operation is not implemented.")
        : Exception(message) {}
};

class FormatException : public Exception {
public:
    using Exception::Exception;
};

class TimeoutException : public Exception {
public:
    // Like NotImplementedException, it has no constructor for an inner failure.
    explicit TimeoutException(const std::string& message = "The operation has timed out.")
        : Exception(message) {}
};

// Built through the inherited constructors, Code() holds a default error_code, whose value is 0
// and which tests false. Check it before reporting it as a cause.
class IOException : public Exception {
public:
    using Exception::Exception;
    IOException(const std::string& message, std::error_code code) : Exception(message), code_(code) {}
    const std::error_code& Code() const { return code_; }

private:
    std::error_code code_;
};

// Caught by handlers for IOException, so the more specific handler has to be listed first; the
// same goes for UnauthorizedAccessException.
class FileNotFoundException : public IOException {
public:
    using IOException::IOException;
};

class UnauthorizedAccessException : public IOException {
public:
    using IOException::IOException;
};

// A socket failure; the error code is the operating system's (or asio's).
class SocketException : public Exception {
public:
    // Takes the message from the code's own category. This class derives from Exception directly,
    // so a handler for IOException does not catch it.
    explicit SocketException(std::error_code code) : Exception(code.message()), code_(code) {}
    // The given message replaces the system's text, which stays available through
    // Code().message().
    SocketException(std::error_code code, const std::string& message) : Exception(message), code_(code) {}
    const std::error_code& Code() const { return code_; }

private:
    std::error_code code_;
};

} // namespace Kelvane::Platform
