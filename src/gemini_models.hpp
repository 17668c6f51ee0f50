// The six Gemini models the agent spreads its requests over, with their
// free-tier request limits and thinking budgets.
#pragma once
#include <array>
#include <cstdint>
#include <string_view>

namespace tw {

// Stored as the table index; select_model and friends use std::optional for "no model".
enum class GeminiModel : std::uint8_t {
  // Each value is both the row in MODEL_TABLE and the slot in GeminiClient::limiters, so this
  // order and the table's order must match.
  Gemini31Pro = 0,
  Gemini3Flash = 1,
  Gemini31FlashLite = 2,
  Gemini25Pro = 3,
  Gemini25Flash = 4,
  Gemini25FlashLite = 5,
};

// Must equal the number of enumerators, because the arrays below are sized by it and a new model
// needs an entry in each of them.
inline constexpr std::size_t MODEL_COUNT = 6;

struct ModelSpec {
  std::string_view api_id;
  std::string_view display_name;
  std::uint32_t rpm;
  std::uint32_t rpd;
  std::uint32_t thinking_budget;
};

// Columns are api_id, display_name, rpm, rpd and thinking_budget, with the rows in enum order.
inline constexpr std::array<ModelSpec, MODEL_COUNT> MODEL_TABLE{{
    {"gemini-3.1-pro-preview", "Gemini 3.1 Pro", 5, 25, 2048},
    {"gemini-3-flash-preview", "Gemini 3 Flash", 10, 250, 1024},
    {"gemini-3.1-flash-lite-preview", "Gemini 3.1 Flash-Lite", 15, 1000, 512},
    {"gemini-2.5-pro", "Gemini 2.5 Pro", 5, 25, 2048},
    {"gemini-2.5-flash", "Gemini 2.5 Flash", 10, 250, 1024},
    {"gemini-2.5-flash-lite", "Gemini 2.5 Flash-Lite", 15, 1000, 512},
}};

// Each order lists all six models once. select_model returns the first one with room, so
// FLASH_FIRST_ORDER tries both Pro models only after every Flash and Flash-Lite model.
inline constexpr std::array<GeminiModel, MODEL_COUNT> PRO_FIRST_ORDER{
    GeminiModel::Gemini31Pro,  GeminiModel::Gemini3Flash,  GeminiModel::Gemini31FlashLite,
    GeminiModel::Gemini25Pro,  GeminiModel::Gemini25Flash, GeminiModel::Gemini25FlashLite};
inline constexpr std::array<GeminiModel, MODEL_COUNT> FLASH_FIRST_ORDER{
    GeminiModel::Gemini3Flash,  GeminiModel::Gemini31FlashLite, GeminiModel::Gemini25Flash,
    GeminiModel::Gemini25FlashLite, GeminiModel::Gemini31Pro,  GeminiModel::Gemini25Pro};

constexpr std::size_t model_index(GeminiModel m) { return static_cast<std::size_t>(m); }
constexpr const ModelSpec& model_spec(GeminiModel m) { return MODEL_TABLE[model_index(m)]; }

// These three predicates split the six models into three disjoint pairs.
constexpr bool is_pro_model(GeminiModel m) { return m == GeminiModel::Gemini31Pro || m == GeminiModel::Gemini25Pro; }
constexpr bool is_flash_model(GeminiModel m) { return m == GeminiModel::Gemini3Flash || m == GeminiModel::Gemini25Flash; }
constexpr bool is_flash_lite_model(GeminiModel m) {
  return m == GeminiModel::Gemini31FlashLite || m == GeminiModel::Gemini25FlashLite;
}

}  // namespace tw
