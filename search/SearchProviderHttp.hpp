// The page downloads of the providers, over the shared HTTP service. Every
// download has a total time-out (20 s) and a cap on the body (4 MiB: a result
// page is a few hundred KiB), so a site that stalls or floods ends as an
// error, never as a hang or unbounded memory.
#pragma once

#include "platform/Task.hpp"

#include <chrono>
#include <cstddef>
#include <string>

namespace Kelvane::SearchProviders {

class SearchProviderHttp {
public:
    // The browser identification every torrentz-style request carries.
    static constexpr const char* UserAgent =
        "Mozilla/5.0 (compatible; MSIE 10.6; Windows NT 6.1; Trident/5.0; InfoPath.2; SLCC1; .NET CLR "
        "3.0.4506.2152; .NET CLR 3.5.30729; .NET CLR 2.0.50727) 3gpp-gba UNTRUSTED/1.0";
    static constexpr std::chrono::milliseconds ResponseTimeout{4000};
    static constexpr std::chrono::milliseconds TotalTimeout{20000};
    static constexpr std::size_t MaxBodyBytes = 4 * 1024 * 1024;

    // GET with the User-Agent above. Fails with TimeoutException when the
    // response's headers have not arrived within 4000 ms (or the whole
    // exchange takes 20 s), with Platform::Exception for any other failure.
    // The status is not checked: an error page's body is returned like any.
    static Platform::Task<std::string> DownloadStringAsync(const std::string& url);

    // A plain GET with no headers of our own (the HTML loader of the table
    // site): any status but 200 fails with "Error downloading html".
    static Platform::Task<std::string> LoadHtmlAsync(const std::string& url);
};

} // namespace Kelvane::SearchProviders
