#pragma once

#include <expected>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qmv::ytdlp::detail {

// Which keys of the object at a path (the keys leading to it, "[]" for an
// array element) belong to a record: such a key given twice is an error.
// An empty set means the object is a plain map or is ignored.
using RecordKeys = std::function<std::set<std::string>(const std::vector<std::string>& path)>;

// Deeper nesting than any document of ours needs (a manifest is three levels
// deep, a progress line one) is refused rather than parsed.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Parses exactly one JSON value with only JSON white space before and after
// it (no byte-order mark, no NUL byte); never throws. The error names the
// fault and, for syntax faults, its position. Time is linear in the text.
std::expected<nlohmann::json, std::string> parse_json(std::string_view text,
                                                      const RecordKeys& records);

std::string missing_field(std::string_view name);
std::string invalid_type(std::string_view name, std::string_view expected);

// A JSON number as an unsigned count: truncated, negatives to 0, values of
// 2^64 and more to the largest count.
std::uint64_t to_count(const nlohmann::json& number);

}  // namespace qmv::ytdlp::detail
