/*
 * Tests how feature settings are loaded from a primary address, a fallback address and a cache
 * file on disk. A test fills the loopback server and perhaps the cache, builds a manager wired to
 * a recorder, and waits for the load to finish. It then compares the recorded events, in order,
 * with the expected list, where a feature mask appears as its number. Handlers must be subscribed
 * before the load starts, or early events would be missed. Analytics records arrive on their own
 * time, so tests wait for a count before reading them.
 */
#include "app/RemoteSettings.hpp"
#include "app/Globals.hpp"
#include "app/Tracker.hpp"
#include "tests/app/AppTestSupport.hpp"
#include "tests/support/HttpFixtureServer.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

namespace Kelvane::GUI::Remote {
namespace {

using ObjectModel::Features;
using ObjectModel::RemoteSettings;

// Builds a settings document with the named elements set to true: "Search" gives
// <RemoteSettings><Search>true</Search></RemoteSettings>. The extra text goes in unescaped before
// the closing tag, so it must be well-formed XML.
std::string Document(std::initializer_list<const char*> on, const std::string& extra = "") {
    std::string body = "<RemoteSettings>";
    for (const char* name : on)
        body += std::string("<") + name + ">true</" + name + ">";
    return body + extra + "</RemoteSettings>";
}

// The answers of the settings server by path; a path set slow is never
// answered while the test runs, so the client's time-out can be seen.
class SettingsServer {
public:
    struct Answer {
        int Status = 200;
        std::string Body;
        bool Slow = false;
    };

    void Set(const std::string& path, Answer answer) {
        std::lock_guard lock(mutex_);
        answers_[path] = std::move(answer);
    }
    std::string Base() const { return server_.BaseUrl(); }

private:
    // Called by the fixture server for a request. The answer is copied under the lock, so a Set
    // from the test's thread cannot change it while the reply is built; an unknown path gets a
    // 404.
    Testing::HttpFixtureServer::Reply Reply(const Testing::HttpFixtureServer::Request& request) {
        Answer answer{404, "not here"};
        {
            std::lock_guard lock(mutex_);
            if (const auto found = answers_.find(request.Target); found != answers_.end())
                answer = found->second;
        }
        Testing::HttpFixtureServer::Reply reply;
        reply.Status = answer.Status;
        reply.Reason = "X";
        reply.Body = answer.Body;
        if (answer.Slow)
            reply.HeaderDelay = std::chrono::minutes(10); // cut short when the server stops
        return reply;
    }

    std::mutex mutex_;
    std::map<std::string, Answer> answers_;
    // Declared last so that it is built after the mutex and the table its callback uses, and
    // destroyed before them.
    Testing::HttpFixtureServer server_{[this](const auto& request) { return Reply(request); }, "127.0.0.3"};
};

// Collects events in the order they are raised. The lock allows handlers to run on another thread
// than the test that reads the list, and Get returns a copy for the same reason.
struct Recorded {
    std::mutex mutex;
    std::vector<std::string> events;
    void Add(std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
    std::vector<std::string> Get() {
        std::lock_guard lock(mutex);
        return events;
    }
};

class RemoteSettingsTest : public ::testing::Test {
protected:
    // Builds a manager whose two events are recorded from the start. The handlers capture the
    // fixture, so the manager must not raise events after the fixture is gone. An empty address
    // stands for a source that is not configured.
    std::shared_ptr<RemoteSettingsManager> Manager(const std::string& primary, const std::string& fallback) {
        tracker_->Configure("Halvorn Orrindale", "UA-test", "", false);
        auto manager = std::make_shared<RemoteSettingsManager>(primary, fallback, tracker_);
        manager->FeaturesChanged.Subscribe(
            [this](Features mask) { recorded_.Add("features " + std::to_string(static_cast<int>(mask))); });
        manager->Loaded.Subscribe([this](const RemoteSettings&) { recorded_.Add("loaded"); });
        return manager;
    }
    // The path that the manager requests below a base address; it includes the version segment, so
    // the server's table must be filled through this helper.
    std::string PathOf(const std::string& base) const {
        return "/" + base + "/" + RemoteSettingsManager::VersionSegment() + "/featureSettings.xml";
    }

    Testing::AppEnvironment environment_;
    SettingsServer server_;
    std::shared_ptr<Analytics::RecordingSink> sink_ = std::make_shared<Analytics::RecordingSink>();
    std::shared_ptr<Analytics::Tracker> tracker_ = std::make_shared<Analytics::Tracker>(sink_);
    Recorded recorded_;
};

TEST_F(RemoteSettingsTest, MasksOfDocuments) {
    EXPECT_EQ(RemoteSettings{}.Mask(), Features::None);
    auto document = *RemoteSettings::FromXml(Document({"Search", "ExitApp"}));
    EXPECT_EQ(document.Mask(), Features::Search | Features::ExitApp);
    // This provider element is accepted but adds no bit to the mask.
    document = *RemoteSettings::FromXml(Document({"SearchProvider_Torrentz2"}));
    EXPECT_EQ(document.Mask(), Features::None);
    document =
        *RemoteSettings::FromXml(Document({"SearchProvider_TorrentzEu", "SearchProvider_PirateBay"},
                                          "<GoogleAnalytics_TrackingId>UA-1</GoogleAnalytics_TrackingId>"));
    // The two providers contribute 64 and 256, together 320; the tracking id is carried along
    // without a bit.
    EXPECT_EQ(static_cast<int>(document.Mask()), 64 + 256);
    EXPECT_EQ(RemoteSettings::FromXml(document.ToXml()), document);
    EXPECT_EQ(RemoteSettings{}.ToXml(), Testing::ReadText(Testing::GoldenPath("featureSettingsCache.xml")));
}

TEST_F(RemoteSettingsTest, ThePrimaryIsCachedAndAppliedWithOneChange) {
    server_.Set(PathOf("p"), {200, Document({"Search", "ExitApp"})});
    auto manager = Manager(server_.Base() + "/p", server_.Base() + "/f");
    // The global feature queries below answer from the attached manager. It is detached at the end
    // so that later tests do not see its features.
    Common::Globals::Attach(manager);
    manager->LoadAsync().Get();
    // Search and ExitApp together make 5. A single change is expected, since there is no cache
    // file to raise an earlier one.
    EXPECT_EQ(recorded_.Get(), (std::vector<std::string>{"features 5", "loaded"}));
    EXPECT_TRUE(Common::Globals::IsExitAppEnabled());
    EXPECT_TRUE(Common::Globals::IsSearchFeatureEnabled());
    EXPECT_TRUE(sink_->WaitForCount(1, std::chrono::seconds(10)));
    EXPECT_EQ(sink_->Records()[0].Action, "Successfully loaded remote settings");
    EXPECT_EQ(sink_->Records()[0].Label, manager->PrimaryUrl());
    // The cache is written by the save executor; the next process starts from it.
    ASSERT_TRUE(SettingsStore::SaveBytesAsync("flush-marker", {}).Get());
    // Reading the file here relies on the marker save, which was queued after the cache write and
    // has been waited for.
    const auto cached =
        RemoteSettings::FromXml(Testing::ReadText(environment_.DataDir() / "featureSettingsCache.xml"));
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->Mask(), Features::Search | Features::ExitApp);
    Common::Globals::Attach(nullptr);
}

TEST_F(RemoteSettingsTest, FailuresFallBackToTheNextSourceWithoutWaitingLong) {
    // The primary answers 404, the fallback never answers: the cache decides.
    Testing::WriteText(environment_.DataDir() / "featureSettingsCache.xml",
                       Document({"Search", "ExitApp", "SearchProviders"}));
    server_.Set(PathOf("p"), {404, "missing"});
    server_.Set(PathOf("f"), {200, "", true});
    auto manager = Manager(server_.Base() + "/p", server_.Base() + "/f");
    const auto started = std::chrono::steady_clock::now();
    manager->LoadAsync().Get();
    // The fallback holds its headers back for 10 minutes, so ending within 20 seconds shows that
    // the client gave up by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    // The cached mask is 37: the 5 of Search and ExitApp plus 32 for SearchProviders. Loaded is
    // still raised although both downloads failed.
    EXPECT_EQ(recorded_.Get(), (std::vector<std::string>{"features 37", "loaded"}));
    ASSERT_TRUE(sink_->WaitForCount(4, std::chrono::seconds(10)));
    int failures = 0;
    for (const auto& record : sink_->Records())
        if (record.Action == "Failed loading remote settings")
            ++failures;
    // One failure for the primary's 404 and one for the fallback's time-out; the other records are
    // not counted.
    EXPECT_EQ(failures, 2);
}

// Without a cache the manager already reports Search alone, so a cached document with just that
// feature is no change: Loaded is raised, FeaturesChanged is not.
TEST_F(RemoteSettingsTest, ACachedMaskOfOneChangesNothingUntilLoaded) {
    Testing::WriteText(environment_.DataDir() / "featureSettingsCache.xml", Document({"Search"}));
    auto manager = Manager("", "");
    manager->LoadAsync().Get();
    EXPECT_EQ(recorded_.Get(), (std::vector<std::string>{"loaded"}));
    EXPECT_TRUE(manager->Current());

    // Nothing at all: no event, Search only.
    Testing::AppEnvironment empty;
    // A separate recorder keeps the events of this second manager apart from those of the first.
    Recorded none;
    auto bare = std::make_shared<RemoteSettingsManager>("", "", tracker_);
    bare->Loaded.Subscribe([&](const RemoteSettings&) { none.Add("loaded"); });
    bare->LoadAsync().Get();
    EXPECT_TRUE(none.Get().empty());
    EXPECT_EQ(bare->CurrentFeatures(), Features::Search);
}

TEST_F(RemoteSettingsTest, CacheThenDownloadRaiseBothChanges) {
    Testing::WriteText(environment_.DataDir() / "featureSettingsCache.xml",
                       Document({"Search", "ExitApp", "SearchProviders"}));
    server_.Set(PathOf("p"), {200, Document({"Search", "ExitApp"})});
    auto manager = Manager(server_.Base() + "/p", "");
    manager->LoadAsync().Get();
    // The cache is applied first (37), then the download drops SearchProviders (37 - 32 = 5).
    // Loaded comes once, after both.
    EXPECT_EQ(recorded_.Get(), (std::vector<std::string>{"features 37", "features 5", "loaded"}));
}

} // namespace
} // namespace Kelvane::GUI::Remote
