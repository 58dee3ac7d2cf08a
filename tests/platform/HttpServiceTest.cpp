/*
 * Drives the shared HttpService against a local fixture server and checks what is sent, what comes
 * back and how each failure is classed. Simple cases build a request with Get, pass it through
 * Send, which waits for the task, and compare the response and often the requests the server
 * recorded. Tests on cancelling, concurrency and callback threads use Begin or SendAsync directly,
 * because they need the handle, many tasks at once or the thread of the callback.
 */
#include "platform/HttpService.hpp"
#include "platform/IoPool.hpp"
#include "tests/support/HttpFixtureServer.hpp"
#include "tests/support/Watchdog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Kelvane::Platform::HttpError;
using Kelvane::Platform::HttpRequest;
using Kelvane::Platform::HttpResponse;
using Kelvane::Platform::HttpService;
using Kelvane::Testing::HttpFixtureServer;

using Reply = HttpFixtureServer::Reply;
using Request = HttpFixtureServer::Request;

HttpResponse Send(HttpRequest request) {
    auto task = HttpService::Shared().SendAsync(std::move(request));
    // A bound on the wait only: every request here ends long before it.
    if (!task.WaitFor(30s))
        ADD_FAILURE() << "the request never completed";
    // A task that is still running is not asked for its result. The caller gets a default
    // response, so the test goes on with the failure already recorded.
    return task.IsCompleted() ? task.Get() : HttpResponse{};
}

HttpRequest Get(const std::string& url) {
    HttpRequest request;
    request.Url = url;
    return request;
}

TEST(HttpServiceTest, GetSendsHeadersAndCollectsTheAnswer) {
    Kelvane::Testing::Watchdog watchdog(60s, "HttpServiceTest.Get");
    HttpFixtureServer server([](const Request&) {
        Reply reply;
        reply.Headers = {{"X-Answer", "forty two"}, {"Content-Type", "text/plain"}};
        reply.Body = "hello";
        return reply;
    });
    // The %20 must travel as written, neither decoded nor encoded a second time; the request line
    // and EffectiveUrl below both check it.
    HttpRequest request = Get(server.Url("/page?q=a%20b"));
    request.UserAgent = "Halvorn-Test/1.0 (exact)";
    request.Headers = {{"X-Custom", "value 1"}};
    const HttpResponse response = Send(request);

    ASSERT_EQ(response.Error, HttpError::None) << response.ErrorText;
    EXPECT_EQ(response.Status, 200);
    EXPECT_EQ(response.BodyText(), "hello");
    EXPECT_EQ(response.Header("x-answer"), "forty two");
    EXPECT_EQ(response.Header("Content-Type"), "text/plain");
    // Names are kept in lower case whatever the server sent, while lookup through Header accepts
    // either case.
    for (const auto& [name, value] : response.Headers)
        EXPECT_EQ(name, HttpFixtureServer::Lower(name));
    EXPECT_EQ(response.EffectiveUrl, server.Url("/page?q=a%20b"));

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].RequestLine, "GET /page?q=a%20b HTTP/1.1");
    EXPECT_EQ(requests[0].Header("User-Agent"), "Halvorn-Test/1.0 (exact)");
    EXPECT_EQ(requests[0].Header("X-Custom"), "value 1");
    EXPECT_FALSE(requests[0].HasHeader("Range"));
}

TEST(HttpServiceTest, PostRangeAndErrorStatusesAreSentAndReturnedAsGiven) {
    Kelvane::Testing::Watchdog watchdog(60s, "HttpServiceTest.Post");
    HttpFixtureServer server([](const Request& request) {
        Reply reply;
        if (request.Target == "/missing") {
            reply.Status = 404;
            reply.Reason = "Not Found";
            reply.Body = "<html>gone</html>";
        } else {
            // The body is not cut to the range; status 206 only shows that the Range header
            // arrived.
            reply.Status = request.HasHeader("Range") ? 206 : 200;
            reply.Body = request.Method + ":" + request.Body;
        }
        return reply;
    });

    HttpRequest post = Get(server.Url("/post"));
    post.Method = "POST";
    // The explicit length keeps the zero byte: 6 characters, the zero and "two" make 10. Without
    // it the string would end after "b=".
    post.Body = std::string("a=1&b=\0two", 10);
    post.Headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    auto response = Send(post);
    ASSERT_EQ(response.Error, HttpError::None) << response.ErrorText;
    EXPECT_EQ(response.BodyText(), "POST:" + post.Body);

    HttpRequest ranged = Get(server.Url("/range"));
    // Both ends are inclusive, so 10 and 19 ask for ten bytes and are sent as "bytes=10-19".
    ranged.Range = std::make_pair(std::uint64_t{10}, std::uint64_t{19});
    response = Send(ranged);
    EXPECT_EQ(response.Status, 206);

    response = Send(Get(server.Url("/missing")));
    // An error status is still a complete answer: Error stays None, and the caller has to look at
    // Status.
    EXPECT_EQ(response.Error, HttpError::None);
    EXPECT_EQ(response.Status, 404);
    EXPECT_EQ(response.BodyText(), "<html>gone</html>");

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].RequestLine, "POST /post HTTP/1.1");
    EXPECT_EQ(requests[0].Body, post.Body);
    EXPECT_EQ(requests[1].Header("Range"), "bytes=10-19");
}

TEST(HttpServiceTest, RedirectsAreFollowedUpToTheLimitAndOnlyToHttp) {
    Kelvane::Testing::Watchdog watchdog(60s, "HttpServiceTest.Redirects");
    HttpFixtureServer server([](const Request& request) {
        Reply reply;
        if (request.Target.starts_with("/hop/")) {
            // Drops the 5 characters of "/hop/", so "/hop/3" gives 3. Each redirect lowers the
            // number by one until 0 answers with a body.
            const int left = std::stoi(request.Target.substr(5));
            if (left > 0) {
                reply.Status = 302;
                reply.Reason = "Found";
                reply.Headers = {{"Location", "/hop/" + std::to_string(left - 1)}};
                return reply;
            }
            reply.Body = "arrived";
        } else if (request.Target == "/elsewhere") {
            reply.Status = 302;
            reply.Reason = "Found";
            // A target outside HTTP must not be followed, even though the redirect limit leaves
            // room for it.
            reply.Headers = {{"Location", "file:///etc/passwd"}};
        }
        return reply;
    });

    struct Case {
        std::string path;
        int maxRedirects;
        HttpError error;
        int status;
        std::string effectivePath;
    };
    // The limit counts redirects followed: "/hop/5" arrives with exactly 5, while "/hop/6" would
    // need a sixth and ends as Other with the last status, 302. A limit of 0 means not following
    // at all, so the 302 itself is returned without an error.
    const Case cases[] = {
        {"/hop/3", 5, HttpError::None, 200, "/hop/0"}, {"/hop/5", 5, HttpError::None, 200, "/hop/0"},
        {"/hop/6", 5, HttpError::Other, 302, ""},      {"/hop/2", 0, HttpError::None, 302, "/hop/2"},
        {"/elsewhere", 5, HttpError::Other, 302, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " with " + std::to_string(c.maxRedirects));
        HttpRequest request = Get(server.Url(c.path));
        request.MaxRedirects = c.maxRedirects;
        const auto response = Send(request);
        EXPECT_EQ(response.Error, c.error) << response.ErrorText;
        EXPECT_EQ(response.Status, c.status);
        // An empty path marks the failing cases, whose final address is not checked.
        if (!c.effectivePath.empty()) {
            EXPECT_EQ(response.EffectiveUrl, server.Url(c.effectivePath));
        }
        if (c.error != HttpError::None) {
            EXPECT_FALSE(response.ErrorText.empty());
        }
    }
}

TEST(HttpServiceTest, BodyCapAbortsWithTooLargeWithOrWithoutALength) {
    Kelvane::Testing::Watchdog watchdog(60s, "HttpServiceTest.BodyCap");
    HttpFixtureServer server([](const Request& request) {
        Reply reply;
        reply.FillerBytes = 50u * 1024 * 1024;
        // With an announced length the excess could be known from the headers; without one it
        // shows only by counting the bytes received. Both ways must end in TooLarge.
        reply.NoContentLength = request.Target == "/unannounced";
        return reply;
    });
    for (const std::string path : {"/announced", "/unannounced"}) {
        SCOPED_TRACE(path);
        HttpRequest request = Get(server.Url(path));
        request.MaxBodyBytes = 1024 * 1024;
        const auto response = Send(request);
        EXPECT_EQ(response.Error, HttpError::TooLarge) << response.ErrorText;
        EXPECT_NE(response.ErrorText.find("larger than"), std::string::npos) << response.ErrorText;
        // What was collected before the abort must stay within the cap of 1 MiB, although the
        // server offers 50 MiB.
        EXPECT_LE(response.Body.size(), request.MaxBodyBytes);
    }
}

TEST(HttpServiceTest, TimeBoundsEndARequestWhoseHeadersNeverCome) {
    Kelvane::Testing::Watchdog watchdog(90s, "HttpServiceTest.TimeBounds");
    // The server would answer after a minute; each request must end on its
    // own bound long before that.
    HttpFixtureServer server([](const Request&) {
        Reply reply;
        reply.HeaderDelay = 60s;
        return reply;
    });
    // Each request sets just one of the two bounds, so each bound is shown to work without the
    // other.
    HttpRequest responseBound = Get(server.Url("/slow"));
    responseBound.ResponseTimeout = 300ms;
    HttpRequest totalBound = Get(server.Url("/slow"));
    totalBound.TotalTimeout = 300ms;
    for (const auto& request : {responseBound, totalBound}) {
        const auto response = Send(request);
        EXPECT_EQ(response.Error, HttpError::Timeout) << response.ErrorText;
        // No status line has arrived by then, so the status keeps the value 0.
        EXPECT_EQ(response.Status, 0);
    }
}

TEST(HttpServiceTest, CancelCompletesOnceWithAbortedFromAnyThreadAndAfterCompletion) {
    Kelvane::Testing::Watchdog watchdog(60s, "HttpServiceTest.Cancel");
    HttpFixtureServer server([](const Request& request) {
        Reply reply;
        if (request.Target == "/slow")
            reply.HeaderDelay = 60s;
        reply.Body = "quick";
        return reply;
    });

    // The callbacks share ownership of the counter and the promise, so a late call cannot touch
    // locals that are gone, even if an ASSERT leaves the test early.
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto done = std::make_shared<std::promise<HttpResponse>>();
    auto handle = HttpService::Shared().Begin(Get(server.Url("/slow")), [calls, done](HttpResponse response) {
        // Only the first call fills the promise, since a second set_value would throw. Extra calls
        // still raise the counter, which is checked at the end.
        if (calls->fetch_add(1) == 0)
            done->set_value(std::move(response));
    });
    // Waits until the server has recorded the request, so that the cancel meets one in flight and
    // not one still waiting to start.
    while (server.Requests().empty())
        std::this_thread::sleep_for(5ms);
    std::thread canceller([handle] { handle.Cancel(); });
    canceller.join();
    auto future = done->get_future();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    const auto response = future.get();
    EXPECT_EQ(response.Error, HttpError::Aborted);
    // Cancelling again after completion must not run the callback a second time.
    handle.Cancel();
    handle.Cancel();

    // A completed request ignores a late cancel.
    auto quick = std::make_shared<std::promise<HttpResponse>>();
    auto quickHandle = HttpService::Shared().Begin(Get(server.Url("/quick")), [quick, calls](HttpResponse r) {
        calls->fetch_add(1);
        quick->set_value(std::move(r));
    });
    auto quickFuture = quick->get_future();
    ASSERT_EQ(quickFuture.wait_for(30s), std::future_status::ready);
    // The response is already in the future here, so the cancel must neither change it nor cause
    // another call.
    quickHandle.Cancel();
    EXPECT_EQ(quickFuture.get().BodyText(), "quick");

    // A cancel issued at once, before the request reached libcurl.
    auto early = std::make_shared<std::promise<HttpResponse>>();
    HttpService::Shared()
        .Begin(Get(server.Url("/slow")), [early](HttpResponse r) { early->set_value(std::move(r)); })
        .Cancel();
    auto earlyFuture = early->get_future();
    ASSERT_EQ(earlyFuture.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(earlyFuture.get().Error, HttpError::Aborted);

    // The token form.
    Kelvane::Platform::CancellationTokenSource source;
    // Cancelling goes through the source here, and the task still completes normally with Aborted
    // as the error in its response.
    auto task = HttpService::Shared().SendAsync(Get(server.Url("/slow")), source.Token());
    source.Cancel();
    ASSERT_TRUE(task.WaitFor(30s));
    EXPECT_EQ(task.Get().Error, HttpError::Aborted);

    // Leaves time for a surplus callback to show itself before the count is read.
    std::this_thread::sleep_for(100ms);
    // One call comes from the first slow request and one from the quick one; the later two
    // requests do not use this counter.
    EXPECT_EQ(calls->load(), 2);
}

TEST(HttpServiceTest, ManyConcurrentRequestsEachGetTheirOwnAnswer) {
    Kelvane::Testing::Watchdog watchdog(90s, "HttpServiceTest.Concurrent");
    HttpFixtureServer server([](const Request& request) {
        Reply reply;
        // The delay keeps many requests open at the same time, and the echoed target reveals an
        // answer given to the wrong request.
        reply.HeaderDelay = 100ms;
        reply.Body = "answer to " + request.Target;
        return reply;
    });
    constexpr int count = 64;
    std::vector<Kelvane::Platform::Task<HttpResponse>> tasks;
    // All requests are started before the first wait, otherwise they would run one after another.
    for (int i = 0; i < count; ++i)
        tasks.push_back(HttpService::Shared().SendAsync(Get(server.Url("/n/" + std::to_string(i)))));
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(tasks[i].WaitFor(60s));
        const auto response = tasks[i].Get();
        ASSERT_EQ(response.Error, HttpError::None) << response.ErrorText;
        EXPECT_EQ(response.BodyText(), "answer to /n/" + std::to_string(i));
    }
    // One recorded request for each task shows that none was dropped or sent twice.
    EXPECT_EQ(server.Requests().size(), static_cast<std::size_t>(count));
}

TEST(HttpServiceTest, FailuresToStartOrConnectCompleteOnThePoolWithAnError) {
    Kelvane::Testing::Watchdog watchdog(60s, "HttpServiceTest.Failures");
    int closedPort = 0;
    {
        // The probe exists only to obtain a port number. It is gone when the block ends, so a
        // connection to that port should be refused.
        HttpFixtureServer probe([](const Request&) { return Reply{}; }, "127.0.0.2");
        closedPort = probe.Port();
    }
    struct Case {
        std::string url;
        HttpError error;
    };
    // Only the first URL gets as far as connecting. The others have a scheme that is not HTTP, are
    // empty or lack the closing bracket of the address, and are classed as Other.
    const Case cases[] = {
        {"http://127.0.0.2:" + std::to_string(closedPort) + "/", HttpError::ConnectFailed},
        {"ftp://127.0.0.1/file", HttpError::Other},
        {"file:///etc/passwd", HttpError::Other},
        {"", HttpError::Other},
        {"http://[::1", HttpError::Other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto done = std::make_shared<std::promise<std::pair<HttpResponse, bool>>>();
        HttpService::Shared().Begin(Get(c.url), [done](HttpResponse response) {
            // The thread is checked inside the callback, as it cannot be told from the waiting
            // side. Even a request that cannot start must report from the pool and not from within
            // Begin on the caller's thread.
            done->set_value({std::move(response), Kelvane::Platform::IoPool::IsPoolThread()});
        });
        auto future = done->get_future();
        ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
        const auto [response, onPool] = future.get();
        EXPECT_EQ(response.Error, c.error) << response.ErrorText;
        EXPECT_FALSE(response.ErrorText.empty());
        EXPECT_TRUE(onPool);
    }
}

TEST(HttpServiceTest, OnDataStreamsTheBodyAndMayStopIt) {
    Kelvane::Testing::Watchdog watchdog(60s, "HttpServiceTest.OnData");
    HttpFixtureServer server([](const Request&) {
        Reply reply;
        reply.FillerBytes = 4u * 1024 * 1024;
        return reply;
    });
    // Shared with the callback and atomic, because the pieces may arrive on another thread than
    // the one reading the total.
    auto seen = std::make_shared<std::atomic<std::size_t>>(0);
    HttpRequest all = Get(server.Url("/all"));
    // The cap lies above the 4 MiB the server sends, so it plays no part in this case.
    all.MaxBodyBytes = 8u * 1024 * 1024;
    all.OnData = [seen](std::span<const std::uint8_t> piece) {
        *seen += piece.size();
        return true;
    };
    auto response = Send(all);
    EXPECT_EQ(response.Error, HttpError::None) << response.ErrorText;
    // With OnData set, the pieces go to the callback and are not collected in Body as well.
    EXPECT_TRUE(response.Body.empty());
    EXPECT_EQ(seen->load(), 4u * 1024 * 1024);

    HttpRequest stop = Get(server.Url("/stop"));
    // Returning false ends the transfer, which is reported as Aborted, the same error that a
    // cancel gives.
    stop.OnData = [](std::span<const std::uint8_t>) { return false; };
    response = Send(stop);
    EXPECT_EQ(response.Error, HttpError::Aborted);
}

} // namespace
