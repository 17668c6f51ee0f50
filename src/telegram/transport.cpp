#include "telegram/transport.hpp"

namespace tw::telegram {

CallResult post_json(const std::string&, const Json&, std::chrono::seconds) {
  return std::unexpected(CallFailure{"not connected", false});
}
CallResult get_text(const std::string&, std::chrono::seconds) {
  return std::unexpected(CallFailure{"not connected", false});
}
std::optional<std::string> get_bytes(const std::string&, std::chrono::seconds, std::size_t) { return std::nullopt; }

}  // namespace tw::telegram
