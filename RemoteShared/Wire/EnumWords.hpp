#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace morlane {

// Wire words of an enumeration. Each enumeration with wire values specialises EnumWords
// with `words`, one word per case in declaration order (cases numbered 0, 1, 2, ...).
template <class E>
struct EnumWords;

// The wire word of a case.
template <class E>
constexpr std::string_view rawValue(E value) {
    return EnumWords<E>::words[static_cast<std::size_t>(value)];
}

// The case whose wire word is exactly `word` (case-sensitive); nullopt for any other text.
template <class E>
constexpr std::optional<E> fromRaw(std::string_view word) {
    const auto& words = EnumWords<E>::words;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == word) return static_cast<E>(i);
    }
    return std::nullopt;
}

// Every case, in declaration order.
template <class E>
constexpr auto allCases() {
    constexpr std::size_t n = EnumWords<E>::words.size();
    std::array<E, n> cases{};
    for (std::size_t i = 0; i < n; ++i) cases[i] = static_cast<E>(i);
    return cases;
}

}  // namespace morlane
