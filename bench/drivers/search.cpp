// search: one query against a torrent search site, headless, for benchmarks
// and by hand.
//     search --provider {eu|t2|pb} --query TEXT [--category C] [--sort S] [--page N]
//            [--base URL] [--download N]
//     search --provider {eu|t2|pb} --parse FILE [--repeat N] [--base URL]
// The first form prints one line per result row, tab-separated: its index,
// title, size in bytes, seeds, peers, date (YYYY-MM-DD HH:MM:SS) and details
// URL; with --download N it then prints "magnet LINK" for row N (counted from
// 0). --base points the provider at another address (a loopback fixture
// server, say); by default it is the site's own. The second form parses a page
// saved in FILE (a results page, or the feed for eu) N times (default 200) and
// prints "rows R ms-per-parse T" (CPU time of one thread). Exit codes: 0 done, 1 the search or the
// download failed (its error on stderr), 2 bad usage.
#include "bench/drivers/DriverSupport.hpp"
#include "search/PiratebaySearchProvider.hpp"
#include "search/Torrentz2SearchProvider.hpp"
#include "search/TorrentzEuSearchProvider.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace {

using namespace Kelvane::SearchProviders;

int Usage() {
    std::fprintf(stderr,
                 "usage: search --provider {eu|t2|pb} --query TEXT [--category C] [--sort S] [--page N] "
                 "[--base URL] [--download N]\n"
                 "       search --provider {eu|t2|pb} --parse FILE [--repeat N] [--base URL]\n");
    return 2;
}

// Titles come from a site: control characters would break the one-line rows.
std::string OneLine(std::string_view text) {
    std::string line(text);
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    return line;
}

std::string DateText(DateTime date) {
    const auto day = std::chrono::floor<std::chrono::days>(date);
    const std::chrono::year_month_day ymd(day);
    const std::chrono::hh_mm_ss time(date - day);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02ld:%02ld:%02ld", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                  static_cast<long>(time.seconds().count()));
    return text;
}

std::unique_ptr<SearchSiteProvider> MakeProvider(const std::string& name,
                                                 const std::optional<std::string>& base) {
    if (name == "eu")
        return std::make_unique<TorrentzEuSearchProvider>(
            base.value_or(TorrentzEuSearchProvider::DefaultBaseAddress));
    if (name == "t2")
        return std::make_unique<Torrentz2SearchProvider>(
            base.value_or(Torrentz2SearchProvider::DefaultBaseAddress));
    if (name == "pb")
        return std::make_unique<PiratebaySearchProvider>(
            base.value_or(PiratebaySearchProvider::DefaultBaseAddress));
    return nullptr;
}

template <typename T> std::optional<T> Wait(const Kelvane::Platform::Task<T>& task) {
    // Every request ends within its own time-outs; this only guards the driver.
    if (!task.WaitFor(std::chrono::seconds(120)))
        return std::nullopt;
    return task.Get();
}

int Parse(const std::string& provider, const std::string& file, int repeat,
          const std::optional<std::string>& base) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "search: cannot read %s\n", file.c_str());
        return 1;
    }
    const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const SiteUrl site(base.value_or("https://example.org"));
    const Clock now = LocalNow;
    const auto parseOnce = [&]() -> std::size_t {
        if (provider == "eu")
            return TorrentzEuSearchProvider::ParseFeed(page, site).size();
        if (provider == "t2")
            return Torrentz2SearchProvider::ParsePage(page, site).size();
        return PiratebaySearchProvider::ParsePage(page, site, now).size();
    };
    // The thread's CPU time, not the wall clock: on a busy machine the figure
    // is what one core spends on a page, not how long the scheduler made us wait.
    const auto cpuMs = [] {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
    };
    // Besides the mean, the fastest batch of 50: what a parse costs when
    // neighbours leave the core and its caches alone, measured as Python's
    // timeit reference is (the best of its repeats of 50 runs).
    constexpr int Batch = 50;
    std::size_t rows = parseOnce(); // warm up
    double total = 0;
    double fastest = 0;
    for (int done = 0; done < repeat;) {
        const int count = std::min(Batch, repeat - done);
        const double start = cpuMs();
        for (int i = 0; i < count; ++i)
            rows = parseOnce();
        const double spent = cpuMs() - start;
        total += spent;
        if (count == Batch && (fastest == 0 || spent / count < fastest))
            fastest = spent / count;
        done += count;
    }
    std::printf("rows %zu ms-per-parse %.4f fastest-batch %.4f\n", rows, total / repeat,
                fastest == 0 ? total / repeat : fastest);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        std::string provider, query, category, sort = "_", parseFile;
        std::optional<std::string> base;
        int page = 0, repeat = 200;
        std::optional<long> download;
        for (int i = 1; i < argc; ++i) {
            const std::string_view arg = argv[i];
            const bool hasValue = i + 1 < argc;
            if (!hasValue)
                return Usage();
            const std::string value = argv[++i];
            if (arg == "--provider")
                provider = value;
            else if (arg == "--query")
                query = value;
            else if (arg == "--category")
                category = value;
            else if (arg == "--sort")
                sort = value;
            else if (arg == "--page")
                page = std::stoi(value);
            else if (arg == "--base")
                base = value;
            else if (arg == "--download")
                download = std::stol(value);
            else if (arg == "--parse")
                parseFile = value;
            else if (arg == "--repeat")
                repeat = std::max(1, std::stoi(value));
            else
                return Usage();
        }
        auto site = MakeProvider(provider, base);
        if (!site)
            return Usage();
        if (!parseFile.empty())
            return Parse(provider, parseFile, repeat, base);

        const auto response = Wait(site->SearchAsync({sort, query, page, category}));
        if (!response || !*response) {
            std::fprintf(stderr, "search: no answer\n");
            return 1;
        }
        if ((*response)->IsFailure()) {
            std::fprintf(stderr, "search: %s\n",
                         static_cast<const SearchResponse::Failure&>(**response).Item()->Text().c_str());
            return 1;
        }
        const auto& rows = static_cast<const SearchResponse::Success&>(**response).Item();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto& row = rows[i];
            std::printf("%zu\t%s\t%lld\t%d\t%d\t%s\t%s\n", i, OneLine(row.Title).c_str(),
                        static_cast<long long>(row.Size), row.Seeds, row.Peers,
                        DateText(row.PublishDate).c_str(), OneLine(row.DetailsPageUrl).c_str());
        }
        if (download) {
            if (*download < 0 || static_cast<std::size_t>(*download) >= rows.size()) {
                std::fprintf(stderr, "search: no row %ld\n", *download);
                return 2;
            }
            const auto link = Wait(site->DownloadAsync(rows[static_cast<std::size_t>(*download)]));
            if (!link || !*link || (*link)->IsFailure()) {
                std::fprintf(
                    stderr, "search: %s\n",
                    link && *link
                        ? static_cast<const DownloadResponse::Failure&>(**link).Item()->Text().c_str()
                        : "no answer");
                return 1;
            }
            std::printf("magnet %s\n",
                        static_cast<const DownloadResponse::MagnetLink&>(**link).Item().c_str());
        }
        std::fflush(stdout);
        return 0;
    } catch (...) {
        std::fprintf(stderr, "search: %s\n", Kelvane::Drivers::Reason(std::current_exception()).c_str());
        return 1;
    }
}
