// A compiled PCRE2 pattern (UTF-8, JIT where the machine has it) with named
// groups. One Regex may be matched from many threads at once: each match
// brings its own match data. A pattern that does not compile is an
// ArgumentException naming "pattern".
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct pcre2_real_code_8;

namespace Kelvane::SearchProviders {

class Regex;

// One match: the captured ranges of a subject the caller keeps alive.
class RegexMatch {
public:
    // The text of a named group; absent when the group did not take part.
    std::optional<std::string_view> Group(std::string_view name) const;
    std::string_view Whole() const { return Span(0).value_or(std::string_view()); }

private:
    friend class Regex;
    std::optional<std::string_view> Span(std::size_t group) const;
    const Regex* regex_ = nullptr;
    std::string_view subject_;
    std::vector<std::pair<std::size_t, std::size_t>> ovector_;
};

class Regex {
public:
    explicit Regex(std::string_view pattern);

    // The first match in the subject, if any.
    std::optional<RegexMatch> Match(std::string_view subject) const;
    // Group names with their numbers, in pattern order.
    const std::vector<std::pair<std::string, std::size_t>>& GroupNames() const { return names_; }

private:
    friend class RegexMatch;
    struct Free {
        void operator()(pcre2_real_code_8* code) const noexcept;
    };
    std::unique_ptr<pcre2_real_code_8, Free> code_;
    std::vector<std::pair<std::string, std::size_t>> names_;
    std::size_t groupCount_ = 0;
};

} // namespace Kelvane::SearchProviders
