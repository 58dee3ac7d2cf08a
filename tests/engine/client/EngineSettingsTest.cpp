/*
 * Checks the engine's settings as a value: what the constructors fill in, what decides equality
 * and hash, and what a copy carries. Some values are plain public fields, while five are reached
 * through virtual accessors that a derived class may serve from storage of its own. Comparing,
 * hashing and copying therefore have to go through the accessors, and a derived class with its own
 * fields holds them to that. No engine runs here.
 */
#include "engine/client/EngineSettings.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using Kelvane::Client::EngineSettings;
using Kelvane::Client::Encryption::EncryptionTypes;
using Kelvane::Platform::IPAddress;
using Kelvane::Platform::IPEndPoint;

namespace {

// Like the app's saved settings: the five virtual properties over its own fields.
class OwnFieldsSettings : public EngineSettings {
public:
    // The base gets port 1 while the port field below starts at 52138, so code that reads the
    // base's own storage instead of the accessor gives itself away.
    OwnFieldsSettings() : EngineSettings("", 1) {}
    int GlobalMaxDownloadSpeed() const override { return down; }
    void SetGlobalMaxDownloadSpeed(int value) override { down = value; }
    int GlobalMaxUploadSpeed() const override { return up; }
    void SetGlobalMaxUploadSpeed(int value) override { up = value; }
    int ListenPort() const override { return port; }
    void SetListenPort(int value) override { port = value; }
    bool PreferEncryption() const override { return prefer; }
    void SetPreferEncryption(bool value) override { prefer = value; }
    std::string SavePath() const override { return path; }
    void SetSavePath(std::string value) override { path = std::move(value); }

    int down = 0, up = 0, port = 52138;
    bool prefer = false;
    std::string path;
};

} // namespace

TEST(EngineSettingsTest, ShortConstructorTakesTheDefaults) {
    const EngineSettings s("/downloads", 6881);
    EXPECT_EQ(s.SavePath(), "/downloads");
    EXPECT_EQ(s.ListenPort(), 6881);
    EXPECT_EQ(s.GlobalMaxConnections, 150);
    EXPECT_EQ(s.MaxHalfOpenConnections, 5);
    EXPECT_EQ(s.GlobalMaxDownloadSpeed(), 0);
    EXPECT_EQ(s.GlobalMaxUploadSpeed(), 0);
    EXPECT_EQ(s.AllowedEncryption, EncryptionTypes::All);
    EXPECT_FALSE(s.PreferEncryption());
    EXPECT_FALSE(s.SuppressRedundantHaves);
    EXPECT_EQ(s.MaxReadRate, 0);
    EXPECT_EQ(s.MaxWriteRate, 0);
    EXPECT_FALSE(s.ReportedAddress().has_value());
    EXPECT_EQ(s.ListenAddress().Address(), IPAddress::Any.Address());
}

TEST(EngineSettingsTest, FullConstructorSetsEveryValue) {
    // Every argument after the port differs from its default, and the two speeds differ from each
    // other, so a dropped or swapped argument shows up.
    const EngineSettings s("p", 7000, 60, 8, 1000, 2000, EncryptionTypes::RC4Full, true);
    EXPECT_EQ(s.GlobalMaxConnections, 60);
    EXPECT_EQ(s.MaxHalfOpenConnections, 8);
    EXPECT_EQ(s.GlobalMaxDownloadSpeed(), 1000);
    EXPECT_EQ(s.GlobalMaxUploadSpeed(), 2000);
    EXPECT_EQ(s.AllowedEncryption, EncryptionTypes::RC4Full);
    EXPECT_TRUE(s.PreferEncryption());
}

TEST(EngineSettingsTest, EqualityComparesTheSevenKeyValues) {
    struct Case {
        const char* name;
        std::function<void(EngineSettings&)> change;
        bool equal;
    };
    // Each entry changes one value. Those marked true name values that equality leaves out, such
    // as the disk rates and the addresses.
    const Case cases[] = {
        {"connections", [](EngineSettings& s) { s.GlobalMaxConnections = 151; }, false},
        {"half-open", [](EngineSettings& s) { s.MaxHalfOpenConnections = 6; }, false},
        {"download speed", [](EngineSettings& s) { s.SetGlobalMaxDownloadSpeed(1); }, false},
        {"upload speed", [](EngineSettings& s) { s.SetGlobalMaxUploadSpeed(1); }, false},
        {"listen port", [](EngineSettings& s) { s.SetListenPort(6882); }, false},
        {"encryption", [](EngineSettings& s) { s.AllowedEncryption = EncryptionTypes::PlainText; }, false},
        {"save path case", [](EngineSettings& s) { s.SetSavePath("/Downloads"); }, false},
        {"prefer encryption", [](EngineSettings& s) { s.SetPreferEncryption(true); }, true},
        {"redundant haves", [](EngineSettings& s) { s.SuppressRedundantHaves = true; }, true},
        {"disk rates",
         [](EngineSettings& s) {
             s.MaxReadRate = 5;
             s.MaxWriteRate = 5;
         },
         true},
        {"reported address",
         [](EngineSettings& s) { s.SetReportedAddress(IPEndPoint(IPAddress::Loopback, 1)); }, true},
        {"listen address", [](EngineSettings& s) { s.SetListenAddress(IPAddress::Loopback); }, true},
    };
    const EngineSettings base("/downloads", 6881);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so that changes don't add up and hide which one made the
        // difference.
        EngineSettings other("/downloads", 6881);
        c.change(other);
        EXPECT_EQ(base == other, c.equal);
        EXPECT_EQ(other == base, c.equal);
        // Equal objects must have equal hashes. The reverse isn't tested, because unequal objects
        // may share a hash.
        if (c.equal) {
            EXPECT_EQ(base.GetHashCode(), other.GetHashCode());
        }
    }
}

TEST(EngineSettingsTest, DerivedAccessorsAreWhatEqualityAndCopiesSee) {
    OwnFieldsSettings derived;
    derived.SetGlobalMaxDownloadSpeed(4096);
    derived.SetListenPort(52138);
    derived.SetSavePath("/data");
    derived.SetPreferEncryption(true);

    // PreferEncryption stays at its default of false here and is true in derived; the two are
    // equal all the same, since that value isn't compared.
    EngineSettings base("/data", 52138, 150, 5, 4096);
    EXPECT_TRUE(base == derived);
    EXPECT_TRUE(derived == base);
    EXPECT_EQ(std::hash<EngineSettings>{}(base), std::hash<EngineSettings>{}(derived));

    // Only the base part is built, from a derived object whose base storage was never given 4096.
    // The copy constructor can find that number only by calling the virtual accessor.
    const EngineSettings copy(derived); // a snapshot of what the object serves
    EXPECT_EQ(copy.GlobalMaxDownloadSpeed(), 4096);
    EXPECT_EQ(copy.SavePath(), "/data");
    EXPECT_TRUE(copy.PreferEncryption());
}

TEST(EngineSettingsTest, CopiesAreIndependentSnapshots) {
    EngineSettings original("/a", 6881);
    original.SetReportedAddress(IPEndPoint(IPAddress::Loopback, 7001));
    // The first octet sits in the lowest byte: 0x7F is 127, then two zero bytes, then 0x02.
    original.SetListenAddress(IPAddress(0x0200007Fu)); // 127.0.0.2
    original.MaxWriteRate = 100;

    EngineSettings copy(original);
    // Starts with other values, so that the assignment has something to overwrite.
    EngineSettings assigned("/b", 1);
    assigned = original;
    // Changed after both copies were taken; a copy that shared state with the original would
    // follow.
    original.SetSavePath("/changed");
    original.SetReportedAddress(std::nullopt);
    original.MaxWriteRate = 0;

    for (const EngineSettings* s : {&copy, &assigned}) {
        EXPECT_EQ(s->SavePath(), "/a");
        EXPECT_EQ(s->MaxWriteRate, 100);
        ASSERT_TRUE(s->ReportedAddress().has_value());
        EXPECT_EQ(s->ReportedAddress()->Port, 7001);
        EXPECT_EQ(s->ListenAddress().Address(), 0x0200007F);
    }
}
