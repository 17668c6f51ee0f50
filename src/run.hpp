// The whole interactive session behind the module's run().
#pragma once
#include "common/result.hpp"

namespace tw {

inline constexpr const char* kVersion = "0.15.0";

// Takes over the terminal, runs the interface until the user quits and gives
// the terminal back. The error text becomes the RuntimeError message.
Result<void> run_tarnwick();

}  // namespace tw
