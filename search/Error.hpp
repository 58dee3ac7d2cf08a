// Why a search or a download failed, as a tagged union: ServiceError is a
// failure the site reported (its message, verbatim), ExceptionError one that
// happened on our side or on the way (the caught exception). Text() gives
// either as a message; a message from a site is plain text, never markup.
#pragma once

#include <exception>
#include <memory>
#include <string>

namespace Kelvane::SearchProviders {

class Error {
public:
    enum class Tags { ServiceError = 0, ExceptionError = 1 };
    class ServiceError;
    class ExceptionError;

    virtual ~Error() = default;
    Tags Tag() const { return tag_; }
    bool IsServiceError() const { return tag_ == Tags::ServiceError; }
    bool IsExceptionError() const { return tag_ == Tags::ExceptionError; }

    // The service's message, or the exception's what().
    virtual std::string Text() const = 0;

    static std::shared_ptr<const Error> NewServiceError(std::string message);
    static std::shared_ptr<const Error> NewExceptionError(std::exception_ptr exception);

protected:
    explicit Error(Tags tag) : tag_(tag) {}

private:
    Tags tag_;
};

class Error::ServiceError final : public Error {
public:
    explicit ServiceError(std::string message) : Error(Tags::ServiceError), item_(std::move(message)) {}
    const std::string& Item() const { return item_; }
    std::string Text() const override { return item_; }

private:
    std::string item_;
};

class Error::ExceptionError final : public Error {
public:
    explicit ExceptionError(std::exception_ptr exception)
        : Error(Tags::ExceptionError), item_(std::move(exception)) {}
    const std::exception_ptr& Item() const { return item_; }
    std::string Text() const override;

private:
    std::exception_ptr item_;
};

using ErrorPtr = std::shared_ptr<const Error>;

} // namespace Kelvane::SearchProviders
