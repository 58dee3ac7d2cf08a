// The texts of pages and feeds that search reads on their own: dates, sizes
// times a unit, counts and info hashes. The input's first byte picks the
// reader (and the unit), the rest is the text. A date that reads writes back
// as ISO 8601 and reads again to the same instant; a size is exact and
// clamped, never wrapped: a whole number gives its product, and a fraction
// lies between the products of the whole numbers around it and does not
// change with trailing zeros; a count prints back to itself; a checked hash
// is 40 hex digits or 32 base32 characters.
#include "tests/fuzz/SearchFuzzSupport.hpp"

#include "search/DateTimeText.hpp"
#include "search/InfoHashText.hpp"
#include "search/SizeText.hpp"

#include <fmt/format.h>

#include <limits>

using namespace Kelvane;
using namespace Kelvane::SearchProviders;

namespace {

constexpr std::int64_t Largest = std::numeric_limits<std::int64_t>::max();

void CheckDate(std::string_view text) {
    const auto date = DateTimeText::Parse(text);
    if (!date)
        return;
    using namespace std::chrono;
    const auto day = floor<days>(*date);
    const year_month_day ymd(day);
    if (ymd.year() < year(1) || ymd.year() > year(9999))
        return;
    const hh_mm_ss time(*date - day);
    const auto iso = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                 time.hours().count(), time.minutes().count(), time.seconds().count());
    FUZZ_CHECK(DateTimeText::Parse(iso) == date);
}

// The whole product of an integer's digits, clamped; absent when the digits
// are not all digits.
std::optional<std::int64_t> WholeProduct(std::string_view digits, std::int64_t unit) {
    unsigned __int128 value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > static_cast<unsigned __int128>(Largest))
            return unit == 0 ? 0 : Largest;
    }
    const unsigned __int128 product = value * static_cast<unsigned __int128>(unit);
    return product > static_cast<unsigned __int128>(Largest) ? Largest : static_cast<std::int64_t>(product);
}

// The integer one above the digits', as digits.
std::string PlusOne(std::string digits) {
    for (auto at = digits.rbegin(); at != digits.rend(); ++at) {
        if (*at != '9') {
            ++*at;
            return digits;
        }
        *at = '0';
    }
    return "1" + digits;
}

void CheckSize(std::string_view text, std::int64_t unit) {
    const auto bytes = SizeText::Bytes(text, unit);
    if (!bytes)
        return;
    FUZZ_CHECK(*bytes >= 0);
    const auto point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    if (point == std::string_view::npos) {
        FUZZ_CHECK(bytes == WholeProduct(whole, unit));
        return;
    }
    const auto below = WholeProduct(whole, unit);
    const auto above = WholeProduct(PlusOne(std::string(whole)), unit);
    FUZZ_CHECK(below && above);
    FUZZ_CHECK(*below <= *bytes && *bytes <= *above);
    FUZZ_CHECK(SizeText::Bytes(std::string(text) + "0", unit) == bytes);
}

void CheckCount(std::string_view text, std::string_view ignored) {
    const auto count = SizeText::Count(text, ignored);
    if (count)
        FUZZ_CHECK(SizeText::Count(std::to_string(*count), "") == count);
}

void CheckHash(std::string_view text) {
    const auto hash = InfoHashText::Checked(text);
    if (!hash)
        return;
    FUZZ_CHECK(Fuzz::IsHex(*hash, 40) || hash->size() == 32);
    FUZZ_CHECK(InfoHashText::Checked(*hash) == hash);
}

} // namespace

HALVORN_FUZZ_TARGET(SearchText) {
    Fuzz::Input input(data);
    const auto pick = input.Byte();
    const auto rest = input.Rest();
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    static constexpr std::int64_t Units[] = {1, SizeText::KiB, SizeText::MiB, SizeText::GiB};
    switch (pick % 8) {
    case 0:
        CheckDate(text);
        break;
    case 1:
    case 2:
    case 3:
    case 4:
        CheckSize(text, Units[pick % 8 - 1]);
        break;
    case 5:
        CheckCount(text, "");
        break;
    case 6:
        CheckCount(text, ",.");
        break;
    default:
        CheckHash(text);
        break;
    }
}
