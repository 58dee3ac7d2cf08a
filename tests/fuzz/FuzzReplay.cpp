// fuzz_replay NAME DIR: runs every file of DIR through the fuzz target NAME,
// in name order, so that each input a fuzzer once found keeps passing. A
// sanitizer report or a failed check aborts; a failure that leaves the target
// is reported with the file and makes the exit status 1.
#include "tests/fuzz/FuzzTarget.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

namespace Kelvane::Fuzz {

namespace {
std::map<std::string, Target, std::less<>>& Targets() {
    static std::map<std::string, Target, std::less<>> targets;
    return targets;
}
} // namespace

bool Register(const char* name, Target target) {
    Targets()[name] = target;
    return true;
}

Target Find(std::string_view name) {
    auto it = Targets().find(name);
    return it == Targets().end() ? nullptr : it->second;
}

} // namespace Kelvane::Fuzz

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s TARGET CORPUS_DIR\n", argv[0]);
        return 2;
    }
    const auto target = Kelvane::Fuzz::Find(argv[1]);
    if (target == nullptr) {
        std::fprintf(stderr, "fuzz_replay: no target named %s\n", argv[1]);
        return 2;
    }
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(argv[2]))
        if (entry.is_regular_file())
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        std::fprintf(stderr, "fuzz_replay: %s holds no inputs\n", argv[2]);
        return 1;
    }
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)),
                                             std::istreambuf_iterator<char>());
        std::printf("%s (%zu bytes)\n", file.filename().c_str(), data.size());
        std::fflush(stdout);
        try {
            target(data);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "fuzz_replay: %s: a failure left the target: %s\n", file.c_str(), e.what());
            return 1;
        } catch (...) {
            std::fprintf(stderr, "fuzz_replay: %s: a failure left the target\n", file.c_str());
            return 1;
        }
    }
    std::printf("%zu inputs replayed through %s\n", files.size(), argv[1]);
    return 0;
}
