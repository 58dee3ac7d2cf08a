/*
 * Builds both error cases as shared immutable objects and turns a stored exception into text.
 */
#include "search/Error.hpp"

namespace Kelvane::SearchProviders {

std::shared_ptr<const Error> Error::NewServiceError(std::string message) {
    return std::make_shared<const ServiceError>(std::move(message));
}

std::shared_ptr<const Error> Error::NewExceptionError(std::exception_ptr exception) {
    return std::make_shared<const ExceptionError>(std::move(exception));
}

std::string Error::ExceptionError::Text() const {
    // Rethrowing a null exception_ptr is undefined, so it is answered first.
    if (!item_)
        return "unknown exception";
    // An exception_ptr reveals its exception only by rethrowing it.
    try {
        std::rethrow_exception(item_);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

} // namespace Kelvane::SearchProviders
