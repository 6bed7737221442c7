// The words of the engine's choices: each choice is an enum inside the
// engine, and a word only where a host, the command line, the shell or the
// page reads or writes it.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace gestrix {

// ---- Words ---------------------------------------------------------------
//
// The engine passes its choices as enums; their words exist only where a
// host, the command line or the shell reads or writes them. Each enum's
// words are the ids of its table, in the enum's order, and
// to_word/from_word are the one conversion between the two.

// A word of an enum that has no table of its own.
struct Word {
  std::string_view id;
};

template <class E>
struct WordsOf;  // specialised below: `static constexpr const auto& table`

// The table entry of a value: a table lists its enum's values in order.
template <class E>
constexpr const auto& entry_of(E value) {
  return WordsOf<E>::table[static_cast<std::size_t>(value)];
}

template <class E>
constexpr std::string_view to_word(E value) {
  return entry_of(value).id;
}

// The value whose word is exactly `word` (case included), or nothing.
template <class E>
constexpr std::optional<E> from_word(std::string_view word) {
  const auto& table = WordsOf<E>::table;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].id == word) return static_cast<E>(i);
  }
  return std::nullopt;
}

// The word as a C string, for printf-style lines: every word is a string
// literal, so its text ends in a NUL.
template <class E>
constexpr const char* word_cstr(E value) {
  return to_word(value).data();
}

// A word that is no key of its table means `fallback`.
template <class E>
constexpr E from_word_or(std::string_view word, E fallback) {
  return from_word<E>(word).value_or(fallback);
}

template <class E>
constexpr bool is_word_of(std::string_view word) {
  return from_word<E>(word).has_value();
}

// ---- Lookups -----------------------------------------------------------------

// The entry whose id is `id`, or nullptr.
template <typename Table>
auto find_entry(const Table& table, std::string_view id) -> decltype(&table[0]) {
  for (const auto& entry : table) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

}  // namespace gestrix
