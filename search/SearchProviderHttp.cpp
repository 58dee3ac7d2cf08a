/*
 * Downloads pages by turning the callback of the shared HTTP service into a task. Each public
 * method fills in a request and passes it to Fetch, which starts it and returns the task at once;
 * the callback later completes that task with the body text or an exception. The methods differ in
 * the headers and time-outs they set and in whether a status other than 200 is a failure.
 */
#include "search/SearchProviderHttp.hpp"

#include "platform/Exceptions.hpp"
#include "platform/HttpService.hpp"

namespace Kelvane::SearchProviders {

namespace {

using Platform::HttpError;
using Platform::HttpRequest;
using Platform::HttpResponse;

std::exception_ptr FailureOf(const HttpResponse& response) {
    if (response.Error == HttpError::Timeout)
        return std::make_exception_ptr(Platform::TimeoutException());
    return std::make_exception_ptr(Platform::Exception(response.ErrorText));
}

Platform::Task<std::string> Fetch(HttpRequest request, bool requireOk) {
    Platform::TaskCompletionSource<std::string> source;
    // The callback holds the source by value, because Fetch may have returned before the response
    // comes.
    Platform::HttpService::Shared().Begin(std::move(request), [source, requireOk](HttpResponse response) {
        try {
            if (response.Error != HttpError::None)
                source.TrySetException(FailureOf(response));
            else if (requireOk && response.Status != 200)
                source.TrySetException(
                    std::make_exception_ptr(Platform::Exception("Error downloading html")));
            else
                source.TrySetResult(response.BodyText());
        } catch (...) {
            // Reading the body or building an exception may throw; without this the task would be
            // left uncompleted and its waiters stuck.
            source.TrySetException(std::current_exception());
        }
    });
    return source.GetTask();
}

} // namespace

Platform::Task<std::string> SearchProviderHttp::DownloadStringAsync(const std::string& url) {
    HttpRequest request;
    request.Url = url;
    request.UserAgent = UserAgent;
    request.ResponseTimeout = ResponseTimeout;
    request.TotalTimeout = TotalTimeout;
    request.MaxBodyBytes = MaxBodyBytes;
    return Fetch(std::move(request), false);
}

Platform::Task<std::string> SearchProviderHttp::LoadHtmlAsync(const std::string& url) {
    HttpRequest request;
    request.Url = url;
    request.TotalTimeout = TotalTimeout;
    request.MaxBodyBytes = MaxBodyBytes;
    return Fetch(std::move(request), true);
}

} // namespace Kelvane::SearchProviders
