// Every fallible operation returns a value or a human-readable error text.
#pragma once
#include <expected>
#include <string>

namespace tw {

template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

}  // namespace tw
