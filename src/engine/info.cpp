// Link information: the backend's answer for a checked link.

#include "engine/engine.hpp"

#include "engine/link_check.hpp"

namespace qmv::engine {

std::expected<Info, std::string> Engine::info(std::string_view url) const {
  auto link = check_link(url);
  if (!link) return std::unexpected(link.error());
  auto answer = config_.api.info(*link);
  if (!answer) return std::unexpected(answer.error().message().str());
  return std::move(*answer);
}

}  // namespace qmv::engine
