// The never-throw edge of the providers: a page task turned into a response
// task whose parse runs on the worker pool, with every failure on the way (the
// download, the parse, a thrown index error) made into an ExceptionError.
#pragma once

#include "platform/Task.hpp"
#include "search/DownloadResponse.hpp"
#include "search/SearchResponse.hpp"

#include <exception>
#include <string>
#include <utility>

namespace Kelvane::SearchProviders::Detail {

inline SearchResponsePtr SearchFailure(std::exception_ptr failure) {
    return SearchResponse::NewFailure(Error::NewExceptionError(std::move(failure)));
}

inline DownloadResponsePtr DownloadFailure(std::exception_ptr failure) {
    return DownloadResponse::NewFailure(Error::NewExceptionError(std::move(failure)));
}

// Start returns the page task (it may throw); Handle turns the page text into
// the response (it may throw too).
template <typename Response, typename Start, typename Handle>
Platform::Task<std::shared_ptr<const Response>>
Guarded(Start start, Handle handle, std::shared_ptr<const Response> (*fail)(std::exception_ptr)) {
    using Result = std::shared_ptr<const Response>;
    try {
        Platform::Task<std::string> page = start();
        return page.ContinueWith(
            [handle = std::move(handle), fail](const Platform::Task<std::string>& done) -> Result {
                try {
                    return handle(done.Get());
                } catch (...) {
                    return fail(std::current_exception());
                }
            });
    } catch (...) {
        return Platform::Task<Result>::FromResult(fail(std::current_exception()));
    }
}

} // namespace Kelvane::SearchProviders::Detail
