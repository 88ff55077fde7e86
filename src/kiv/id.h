// What may name a mailbox. Ids become directory names under kivery/, so the
// rules keep every one of them a single, plain, portable path component, the
// same on every system: one set of ids works wherever the state is kept.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

inline constexpr std::size_t kMaxIdLength = 64;

// Why `id` cannot be used, or nothing when it can.
std::optional<std::string> id_problem(std::string_view id);

// `text` with control and non-ASCII bytes written as \xNN, so a message about
// it shows what was really passed.
std::string visible(std::string_view text);

}  // namespace kiv
