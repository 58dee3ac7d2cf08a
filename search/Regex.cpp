/*
 * Compiles a pattern once with PCRE2 and runs it over subjects, handing the captures out as views.
 * The constructor fills the compiled code and the list of group names; Match only reads them,
 * takes fresh match data for each call and copies the offsets into a RegexMatch. There Group turns
 * a name into a number through the Regex's list, and Span turns the number into a piece of the
 * subject. A RegexMatch points at both its Regex and the subject, so it must not outlive either,
 * and the Regex must not move meanwhile.
 */
#include "search/Regex.hpp"

#include "platform/Exceptions.hpp"

// Must stand before pcre2.h, which uses this width to map names such as pcre2_compile to their
// 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <new>

namespace Kelvane::SearchProviders {

void Regex::Free::operator()(pcre2_real_code_8* code) const noexcept {
    pcre2_code_free(code);
}

Regex::Regex(std::string_view pattern) {
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    // Duplicate names are refused (no PCRE2_DUPNAMES). Text from a page may be
    // invalid UTF-8: such bytes simply never match, rather than failing.
    code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                              PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &errorCode, &errorOffset, nullptr));
    if (!code_) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(errorCode, message, sizeof message);
        throw Platform::ArgumentException("The pattern does not compile at " + std::to_string(errorOffset) +
                                              ": " + reinterpret_cast<const char*>(message),
                                          "pattern");
    }
    // Without JIT (a machine that lacks it) the interpreter matches the same.
    pcre2_jit_compile(code_.get(), PCRE2_JIT_COMPLETE);

    uint32_t captures = 0;
    pcre2_pattern_info(code_.get(), PCRE2_INFO_CAPTURECOUNT, &captures);
    groupCount_ = captures;
    uint32_t nameCount = 0;
    uint32_t entrySize = 0;
    PCRE2_SPTR table = nullptr;
    pcre2_pattern_info(code_.get(), PCRE2_INFO_NAMECOUNT, &nameCount);
    pcre2_pattern_info(code_.get(), PCRE2_INFO_NAMEENTRYSIZE, &entrySize);
    pcre2_pattern_info(code_.get(), PCRE2_INFO_NAMETABLE, &table);
    for (uint32_t i = 0; i < nameCount; ++i) {
        PCRE2_SPTR entry = table + i * entrySize;
        // An entry starts with the group number in two bytes, high byte first, then the
        // zero-terminated name: bytes 1 and 2 give 1 * 256 + 2 = 258.
        const std::size_t number = (static_cast<std::size_t>(entry[0]) << 8) | entry[1];
        names_.emplace_back(reinterpret_cast<const char*>(entry + 2), number);
    }
    // PCRE2 keeps its table in alphabetical order; sorting by number gives the pattern order
    // GroupNames promises.
    std::sort(names_.begin(), names_.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
}

std::optional<RegexMatch> Regex::Match(std::string_view subject) const {
    struct DataFree {
        void operator()(pcre2_match_data* data) const noexcept { pcre2_match_data_free(data); }
    };
    // Sized from the pattern, so there is room for the whole match and every group.
    std::unique_ptr<pcre2_match_data, DataFree> data(
        pcre2_match_data_create_from_pattern(code_.get(), nullptr));
    if (!data)
        throw std::bad_alloc();
    const int result = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                                   0, 0, data.get(), nullptr);
    // Negative means no match, but also a match error such as a reached match limit; the caller
    // sees both as absent.
    if (result < 0)
        return std::nullopt;
    RegexMatch match;
    match.regex_ = this;
    match.subject_ = subject;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    const uint32_t pairs = pcre2_get_ovector_count(data.get());
    match.ovector_.reserve(pairs);
    // The offsets are copied because their memory goes with the match data on return. Groups that
    // took no part keep PCRE2_UNSET here, and Span filters them out.
    for (uint32_t i = 0; i < pairs; ++i)
        match.ovector_.emplace_back(ovector[2 * i], ovector[2 * i + 1]);
    return match;
}

std::optional<std::string_view> RegexMatch::Span(std::size_t group) const {
    if (group >= ovector_.size())
        return std::nullopt;
    const auto [start, end] = ovector_[group];
    // With start after end, the unsigned subtraction below would wrap to a huge length.
    if (start == PCRE2_UNSET || end == PCRE2_UNSET || start > end || end > subject_.size())
        return std::nullopt;
    return subject_.substr(start, end - start);
}

std::optional<std::string_view> RegexMatch::Group(std::string_view name) const {
    if (!regex_)
        return std::nullopt;
    for (const auto& [groupName, number] : regex_->names_)
        if (groupName == name)
            return Span(number);
    return std::nullopt;
}

} // namespace Kelvane::SearchProviders
