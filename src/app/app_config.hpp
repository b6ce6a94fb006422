#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/product.hpp"

namespace qmv::app {

inline constexpr std::string_view kProductName = "Harbinfold";
inline constexpr std::string_view kIdentifier = "com.harbinfold";
inline constexpr std::string_view kDescription = "Harbinfold Desktop App";

struct SemVer {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
};

// The one window, "main". Only the options the shell acts on are kept.
struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "QMV \u2014 Harbinfold";
  int width = 1100;
  int height = 780;
  int min_width = 400;
  int min_height = 480;
  bool centered = true;
  bool resizable = true;
  bool zoom_hotkeys = false;
  bool drag_drop_by_shell = true;
  bool private_browsing = false;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  SemVer package_version;
  std::string identifier;
  std::string description;
  std::string package_name;
  std::string authors;
  WindowConfig window;
  std::string csp;
  // Directives the asset server must leave exactly as configured.
  std::vector<std::string> csp_no_extend;
  std::vector<std::string> bundle_icons;
  // Plugin sections by name, as JSON values.
  nlohmann::ordered_json plugins;

  // The section of one plugin, or nullopt when the configuration has none.
  std::optional<nlohmann::ordered_json> plugin_section(std::string_view name) const;
};

// "1.1.0" -> {1, 1, 0}; nullopt for anything else than three decimal numbers.
std::optional<SemVer> parse_semver(std::string_view text);

// The page's content-security policy: eight directives joined by "; ".
std::string content_security_policy();

// The whole configuration, assembled from build-time values.
AppConfig app_config();

}  // namespace qmv::app
