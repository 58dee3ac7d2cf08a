// What the provider tests share: the fixture pages (written after the sites'
// markup, never fetched), a bounded wait for a provider's task, a fixed clock,
// and a loopback site that serves a page per path.
#pragma once

#include "platform/Task.hpp"
#include "search/DateTimeText.hpp"
#include "search/DownloadResponse.hpp"
#include "search/SearchResponse.hpp"
#include "tests/support/HttpFixtureServer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

namespace Kelvane::Testing::Search {

// Opens in binary mode so the page's bytes and line ends reach the parser unchanged. A missing
// file and an empty one are reported alike, and the test goes on with an empty string.
inline std::string Fixture(const std::string& name) {
    std::ifstream file(std::string(HALVORN_SOURCE_DIR) + "/tests/search/fixtures/" + name, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    if (text.str().empty())
        ADD_FAILURE() << "missing fixture " << name;
    return text.str();
}

inline std::string Replace(std::string text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // text is not replaced again: "a" to "aa" turns "aba" into "aabaa" and ends. The searched text
    // must not be empty, as an empty one is found everywhere.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Waits for a provider's task: a bound on the wait only, every answer here
// comes long before it.
template <typename T> T Await(const Platform::Task<T>& task) {
    if (!task.WaitFor(std::chrono::seconds(60))) {
        ADD_FAILURE() << "the provider's task never completed";
        // For a response pointer this is null, which Rows, FailureOf and LinkOf check before they
        // look inside.
        return T{};
    }
    // Asked before Get, so that a faulted task becomes a test failure with its own message.
    // Providers are expected to deliver errors as values.
    if (task.IsFaulted()) {
        ADD_FAILURE() << "the provider's task failed instead of completing with a value";
        return T{};
    }
    return task.Get();
}

// 2026-12-27 15:30:00, the "now" of the tests.
inline SearchProviders::DateTime FixedNow() {
    return *SearchProviders::DateTimeText::Midnight(2026, 12, 27) + std::chrono::hours(15) +
           std::chrono::minutes(30);
}

// The day must exist in the calendar: Midnight returns an empty optional for one such as 29
// February 2015, and it is dereferenced here without a check.
inline SearchProviders::DateTime Date(int year, int month, int day, int hour = 0, int minute = 0,
                                      int second = 0) {
    return *SearchProviders::DateTimeText::Midnight(year, month, day) + std::chrono::hours(hour) +
           std::chrono::minutes(minute) + std::chrono::seconds(second);
}

// A site on loopback: answers each request path (without its query) with the
// reply set for it, 404 for others. Pages may name the site as "{base}".
class FixtureSite {
public:
    FixtureSite()
        : server_([this](const HttpFixtureServer::Request& request) {
              // Guards the map against a Page or Set call made while a request is being answered.
              // The reply is copied out under the same lock, so later changes do not touch it.
              std::lock_guard lock(mutex_);
              // Without a "?" find gives npos, and substr then keeps the whole target.
              const std::string path = request.Target.substr(0, request.Target.find('?'));
              auto found = replies_.find(path);
              if (found == replies_.end()) {
                  HttpFixtureServer::Reply missing;
                  missing.Status = 404;
                  missing.Reason = "Not Found";
                  missing.Body = "<html><body>not here</body></html>";
                  return missing;
              }
              return found->second;
          }) {}

    void Page(const std::string& path, const std::string& body, int status = 200) {
        HttpFixtureServer::Reply reply;
        reply.Status = status;
        reply.Reason = status == 200 ? "OK" : "Error";
        reply.Headers = {{"Content-Type", "text/html; charset=utf-8"}};
        // The placeholder is filled in when the page is registered, and only here: a reply given
        // straight to Set is served as it stands.
        reply.Body = Replace(body, "{base}", Base());
        Set(path, reply);
    }
    // Setting a path again replaces its earlier reply.
    void Set(const std::string& path, HttpFixtureServer::Reply reply) {
        std::lock_guard lock(mutex_);
        replies_[path] = std::move(reply);
    }

    std::string Base() const { return server_.BaseUrl(); }
    HttpFixtureServer& Server() { return server_; }

private:
    std::mutex mutex_;
    std::map<std::string, HttpFixtureServer::Reply> replies_;
    // Must stay the last member: its handler uses the mutex and the map, so they have to be
    // constructed before the server and destroyed after it.
    HttpFixtureServer server_;
};

// Meant for messages: a null or successful response gives a fixed text instead of failing the
// test.
inline std::string ErrorText(const SearchProviders::SearchResponsePtr& response) {
    if (!response || !response->IsFailure())
        return "(no failure)";
    return static_cast<const SearchProviders::SearchResponse::Failure&>(*response).Item()->Text();
}

// A copy: the response is often a temporary.
inline std::vector<SearchProviders::TorrentSearchItem>
Rows(const SearchProviders::SearchResponsePtr& response) {
    if (!response || !response->IsSuccess()) {
        ADD_FAILURE() << "the search failed: " << ErrorText(response);
        // The test runs on after the failure, so a caller has to assert the size before it indexes
        // a row.
        return {};
    }
    return static_cast<const SearchProviders::SearchResponse::Success&>(*response).Item();
}

// Null stands for a missing response as well as for one that is no failure, so callers assert the
// pointer before they read the error.
inline SearchProviders::ErrorPtr FailureOf(const SearchProviders::SearchResponsePtr& response) {
    if (!response || !response->IsFailure())
        return nullptr;
    return static_cast<const SearchProviders::SearchResponse::Failure&>(*response).Item();
}

inline SearchProviders::ErrorPtr FailureOf(const SearchProviders::DownloadResponsePtr& response) {
    if (!response || !response->IsFailure())
        return nullptr;
    return static_cast<const SearchProviders::DownloadResponse::Failure&>(*response).Item();
}

inline std::string LinkOf(const SearchProviders::DownloadResponsePtr& response) {
    if (!response || !response->IsMagnetLink()) {
        ADD_FAILURE() << "no magnet link: "
                      << (FailureOf(response) ? FailureOf(response)->Text() : std::string("(nothing)"));
        return {};
    }
    return static_cast<const SearchProviders::DownloadResponse::MagnetLink&>(*response).Item();
}

// An exception_ptr does not reveal its type, so the exception is thrown again and matched by a
// handler. Types derived from E match too, while anything else is caught and gives false.
template <typename E> bool HoldsException(const SearchProviders::ErrorPtr& error) {
    if (!error || !error->IsExceptionError())
        return false;
    try {
        std::rethrow_exception(static_cast<const SearchProviders::Error::ExceptionError&>(*error).Item());
    } catch (const E&) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace Kelvane::Testing::Search
