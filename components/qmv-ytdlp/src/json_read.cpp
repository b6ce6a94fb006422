#include "json_read.hpp"

#include <cmath>
#include <limits>

namespace qmv::ytdlp::detail {

namespace {

struct DuplicateField {
  std::string name;
};

struct Frame {
  bool is_array = false;
  std::string last_key;
  std::set<std::string> record_keys;
  std::set<std::string> seen;
};

std::string position_text(std::string_view text, std::size_t byte) {
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return "at line " + std::to_string(line) + " column " + std::to_string(column);
}

// nlohmann's texts start with "[json.exception.parse_error.101] ".
std::string strip_prefix(std::string message) {
  if (!message.empty() && message.front() == '[') {
    if (auto end = message.find("] "); end != std::string::npos) message.erase(0, end + 2);
  }
  return message;
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_json(std::string_view text,
                                                      const RecordKeys& records) {
  std::vector<Frame> stack;
  auto path_here = [&] {
    std::vector<std::string> path;
    for (const auto& f : stack) path.push_back(f.is_array ? "[]" : f.last_key);
    return path;
  };
  auto callback = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start: {
        Frame f;
        if (records) f.record_keys = records(path_here());
        stack.push_back(std::move(f));
        break;
      }
      case E::array_start: {
        Frame f;
        f.is_array = true;
        stack.push_back(std::move(f));
        break;
      }
      case E::object_end:
      case E::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case E::key: {
        if (stack.empty() || !parsed.is_string()) break;
        auto& top = stack.back();
        top.last_key = parsed.get<std::string>();
        if (top.record_keys.contains(top.last_key) && !top.seen.insert(top.last_key).second) {
          throw DuplicateField{top.last_key};
        }
        break;
      }
      case E::value:
        break;
    }
    return true;
  };
  try {
    return nlohmann::json::parse(text.begin(), text.end(), callback);
  } catch (const DuplicateField& d) {
    return std::unexpected("duplicate field `" + d.name + "`");
  } catch (const nlohmann::json::parse_error& e) {
    std::string message = strip_prefix(e.what());
    if (message.find("; expected end of input") != std::string::npos) {
      std::size_t at = e.byte > 0 ? e.byte - 1 : 0;
      return std::unexpected("trailing characters " + position_text(text, at + 1));
    }
    return std::unexpected(message);
  } catch (const std::exception& e) {
    return std::unexpected(strip_prefix(e.what()));
  }
}

std::string missing_field(std::string_view name) {
  return "missing field `" + std::string(name) + "`";
}

std::string invalid_type(std::string_view name, std::string_view expected) {
  return "invalid type for `" + std::string(name) + "`: expected " + std::string(expected);
}

std::uint64_t to_count(const nlohmann::json& number) {
  double d = number.get<double>();
  if (std::isnan(d) || d <= 0) return 0;
  if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(d);
}

}  // namespace qmv::ytdlp::detail
