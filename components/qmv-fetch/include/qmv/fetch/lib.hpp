#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qmv/core/io.hpp"

namespace qmv::fetch {

// Header names to values, as the backend hands them over.
using TextMap = std::map<std::string, std::string>;

// One item's direct download, built by the engine and moved into the downloader.
struct FetchRequest {
  std::vector<std::string> links;  // main link first, then the backups; never empty
  std::filesystem::path output;    // download folder / sanitised file name
  std::filesystem::path ffmpeg;
  std::optional<std::string> audio_link;
  TextMap headers;        // sent with every request for `links`
  TextMap audio_headers;  // sent with the request for `audio_link`
  bool audio_only = false;
  bool keep_partial = false;
};

// Values of FetchProgress::phase.
inline constexpr std::uint8_t kPhaseMain = 0;
inline constexpr std::uint8_t kPhaseAudio = 1;
inline constexpr std::uint8_t kPhaseProcessing = 2;
inline constexpr std::uint8_t kPhaseFinished = 3;

struct FetchProgress {
  std::uint8_t phase = kPhaseMain;
  std::uint64_t downloaded = 0;  // from byte 0 of the resource, earlier attempts included
  std::optional<std::uint64_t> total;
  std::uint64_t speed = 0;  // bytes per second

  friend bool operator==(const FetchProgress&, const FetchProgress&) = default;
};

struct FetchedFile {
  std::filesystem::path path;  // may carry a " (n)" suffix the request did not
  std::uint64_t size = 0;
};

// The failure of every operation of the direct downloader. message() is the
// text the user reads.
class FetchError {
 public:
  struct Cancelled {};
  struct InvalidRequest {
    std::string text;
  };
  struct DownloadFailed {
    std::vector<std::string> reasons;  // one per link given up, in order
  };
  struct Io {
    std::filesystem::path path;
    IoError error;
    // The finished file, where it stayed when it could not be taken back
    // after the failure; the text names it.
    std::optional<std::filesystem::path> kept;
  };
  struct Process {
    std::string text;
  };
  using Value = std::variant<Cancelled, InvalidRequest, DownloadFailed, Io, Process>;

  FetchError(Value value) : value_(std::move(value)) {}

  static FetchError cancelled() { return FetchError(Cancelled{}); }
  static FetchError invalid_request(std::string text);
  static FetchError download_failed(std::vector<std::string> reasons);
  static FetchError io(std::filesystem::path path, IoError error,
                       std::optional<std::filesystem::path> kept = std::nullopt);
  static FetchError process(std::string text);

  const Value& value() const { return value_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value_);
  }
  bool is_cancelled() const { return is<Cancelled>(); }

  std::string message() const;

 private:
  Value value_;
};

}  // namespace qmv::fetch
