// The fuzz targets of the project's decoders of outside input. Each target is
// one function of the bytes, declared with HALVORN_FUZZ_TARGET(Name) in
// tests/fuzz/NameFuzz.cpp. Built with clang and HALVORN_LIBFUZZER it becomes
// libFuzzer's entry point (one executable per target, `make fuzz`); otherwise
// it is registered under its name for fuzz_replay, which runs the committed
// corpus tests/fuzz/corpus/Name/ through it in every `make test`.
//
// A target lets through only the failures a decoder is meant to raise for bad
// input (the project's exceptions, rooted at Platform::Exception); anything
// else that leaves it, a sanitizer report or a broken invariant (FUZZ_CHECK)
// is a finding.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Kelvane::Fuzz {

using Target = void (*)(std::span<const std::uint8_t> data);

// Registers a target for the replay; returns true so that it can initialise a static.
bool Register(const char* name, Target target);
// The target of that name, or null.
Target Find(std::string_view name);

// Reads the fuzzer's bytes as the fields of a structured input; past the end
// every read gives zeros, so any input is a whole one.
class Input {
public:
    explicit Input(std::span<const std::uint8_t> data) : data_(data) {}

    std::uint8_t Byte() { return position_ < data_.size() ? data_[position_++] : 0; }
    std::uint16_t UInt16() {
        const auto high = Byte();
        return static_cast<std::uint16_t>(high << 8 | Byte());
    }
    bool Bool() { return (Byte() & 1) != 0; }
    // Up to count bytes, fewer at the end.
    std::vector<std::uint8_t> Bytes(std::size_t count) {
        count = std::min(count, Remaining());
        std::vector<std::uint8_t> out(data_.begin() + static_cast<std::ptrdiff_t>(position_),
                                      data_.begin() + static_cast<std::ptrdiff_t>(position_ + count));
        position_ += count;
        return out;
    }
    std::vector<std::uint8_t> Rest() { return Bytes(Remaining()); }
    std::size_t Remaining() const { return data_.size() - position_; }

private:
    std::span<const std::uint8_t> data_;
    std::size_t position_ = 0;
};

// The input as text, split at its first newline: the line before it and the
// rest (without a newline the line is empty and all of it is the rest).
struct LineAndRest {
    std::string Line;
    std::string Rest;
};
inline LineAndRest SplitFirstLine(std::span<const std::uint8_t> data) {
    const std::string text(reinterpret_cast<const char*>(data.data()), data.size());
    const auto newline = text.find('\n');
    if (newline == std::string::npos)
        return {std::string(), text};
    return {text.substr(0, newline), text.substr(newline + 1)};
}

[[noreturn]] inline void CheckFailed(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, condition);
    std::abort();
}

} // namespace Kelvane::Fuzz

// An invariant of a target; a failure aborts, which both builds report.
#define FUZZ_CHECK(condition)                                                                                \
    do {                                                                                                     \
        if (!(condition))                                                                                    \
            ::Kelvane::Fuzz::CheckFailed(#condition, __FILE__, __LINE__);                                    \
    } while (false)

#ifdef HALVORN_LIBFUZZER
#define HALVORN_FUZZ_HOOK(Name)                                                                              \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {                      \
        HalvornFuzz##Name(std::span<const std::uint8_t>(data, size));                                        \
        return 0;                                                                                            \
    }
#else
#define HALVORN_FUZZ_HOOK(Name)                                                                              \
    [[maybe_unused]] static const bool halvornFuzzRegistered##Name =                                         \
        ::Kelvane::Fuzz::Register(#Name, &HalvornFuzz##Name);
#endif

#define HALVORN_FUZZ_TARGET(Name)                                                                            \
    static void HalvornFuzz##Name(std::span<const std::uint8_t> data);                                       \
    HALVORN_FUZZ_HOOK(Name)                                                                                  \
    static void HalvornFuzz##Name(std::span<const std::uint8_t> data)
