#include "json_read.hpp"

#include <cmath>
#include <limits>

#include "qmv/core/json_dom.hpp"

namespace qmv::ytdlp::detail {

namespace {

struct DuplicateField {
  std::string name;
};

struct TooDeep {};

struct Frame {
  bool is_array = false;
  std::set<std::string> record_keys;
  std::set<std::string> seen;
};

// Checks nesting and repeated record keys while the value is built.
class Checks {
 public:
  explicit Checks(const RecordKeys& records) : records_(records) {}

  void enter(bool is_array, std::size_t open) {
    if (open >= kMaxJsonDepth) throw TooDeep{};
    Frame f;
    f.is_array = is_array;
    if (records_ && !is_array) f.record_keys = records_(path_);
    stack_.push_back(std::move(f));
    // The keys leading to the current value, kept beside the stack so that
    // no event has to rebuild it.
    path_.emplace_back(is_array ? "[]" : "");
  }
  void key(const std::string& k) {
    auto& top = stack_.back();
    path_.back() = k;
    if (top.record_keys.contains(k) && !top.seen.insert(k).second) throw DuplicateField{k};
  }
  void leave() {
    stack_.pop_back();
    path_.pop_back();
  }

 private:
  const RecordKeys& records_;
  std::vector<Frame> stack_;
  std::vector<std::string> path_;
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
  // The parser would skip a byte-order mark; a JSON text begins with its
  // value (or white space), so a mark is refused where the value should be.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected("expected value " + position_text(text, 1));

  try {
    Checks checks(records);
    auto value = parse_watched<nlohmann::json>(text, checks);
    // The parser takes a NUL byte for the end of its input. No JSON text
    // holds a raw NUL (inside a string it must be escaped), so after a value
    // that parsed, a NUL can only be what follows it.
    if (auto nul = text.find('\0'); nul != std::string_view::npos) {
      return std::unexpected("trailing characters " + position_text(text, nul + 1));
    }
    return value;
  } catch (const DuplicateField& d) {
    return std::unexpected("duplicate field `" + d.name + "`");
  } catch (const TooDeep&) {
    return std::unexpected(std::string("recursion limit exceeded"));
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
