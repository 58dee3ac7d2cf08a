// Two network namespaces joined by a veth pair, for the tests that need
// addresses outside 127/8, broadcast or multicast: what they send stays on
// that private link and never reaches the machine's own network. Side "a"
// has 10.77.N.1/24, side "b" 10.77.N.2/24, both with multicast routed over
// the link. Programs run inside with Prefix(side) + argv. Everything is made
// with ip(8) and deleted again by the destructor. Available() is false where
// namespaces cannot be made (no root, no ip, a sandbox): skip then.
#pragma once

#include "tests/support/ChildProcess.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace Kelvane::Testing {

class NetworkNamespaces {
public:
    static constexpr const char* Ip = "/usr/sbin/ip";

    NetworkNamespaces() : subnet_(NextSubnet()) {
        const std::string id = std::to_string(::getpid()) + "-" + std::to_string(subnet_);
        a_ = "halvorn-" + id + "-a";
        b_ = "halvorn-" + id + "-b";
        const std::string vethA = "hv" + std::to_string(subnet_) + "a" + std::to_string(::getpid() % 10000);
        const std::string vethB = "hv" + std::to_string(subnet_) + "b" + std::to_string(::getpid() % 10000);
        if (::access(Ip, X_OK) != 0 || ::geteuid() != 0) {
            reason_ = "network namespaces need root and ip(8)";
            return;
        }
        made_ = Run({"netns", "add", a_}) && Run({"netns", "add", b_});
        ok_ = made_ && Run({"link", "add", vethA, "type", "veth", "peer", "name", vethB}) &&
              Run({"link", "set", vethA, "netns", a_}) && Run({"link", "set", vethB, "netns", b_}) &&
              Side(a_, vethA, AddressA()) && Side(b_, vethB, AddressB());
        if (!ok_)
            reason_ = "could not make a pair of network namespaces with ip(8)";
    }

    ~NetworkNamespaces() {
        if (made_) {
            Run({"netns", "del", a_});
            Run({"netns", "del", b_});
        }
    }

    NetworkNamespaces(const NetworkNamespaces&) = delete;
    NetworkNamespaces& operator=(const NetworkNamespaces&) = delete;

    bool Available() const { return ok_; }
    const std::string& Reason() const { return reason_; }

    std::string AddressA() const { return "10.77." + std::to_string(subnet_) + ".1"; }
    std::string AddressB() const { return "10.77." + std::to_string(subnet_) + ".2"; }
    const std::string& NameA() const { return a_; }
    const std::string& NameB() const { return b_; }

    // argv to run a program inside the namespace.
    static std::vector<std::string> In(const std::string& name, std::vector<std::string> argv) {
        std::vector<std::string> full{Ip, "netns", "exec", name};
        full.insert(full.end(), argv.begin(), argv.end());
        return full;
    }

private:
    static int NextSubnet() {
        static std::atomic<int> next{1};
        return (::getpid() % 200 + next.fetch_add(1)) % 250 + 1;
    }

    static bool Run(std::vector<std::string> args) {
        args.insert(args.begin(), Ip);
        ChildProcess ip(args, "/dev/null");
        const auto code = ip.WaitExit(std::chrono::steady_clock::now() + std::chrono::seconds(20));
        return code && *code == 0;
    }

    bool Side(const std::string& name, const std::string& veth, const std::string& address) {
        return Run({"-n", name, "link", "set", "lo", "up"}) &&
               Run({"-n", name, "addr", "add", address + "/24", "dev", veth}) &&
               Run({"-n", name, "link", "set", veth, "up", "multicast", "on"}) &&
               Run({"-n", name, "route", "add", "224.0.0.0/4", "dev", veth});
    }

    int subnet_;
    std::string a_;
    std::string b_;
    std::string reason_;
    bool made_ = false;
    bool ok_ = false;
};

} // namespace Kelvane::Testing
