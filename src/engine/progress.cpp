/*
 * Turns progress steps and item announcements into the ordered JSON of the page's progress event.
 * ProgressEmitter::call then hands it to the shell's sender.
 */
#include "engine/progress.hpp"

namespace qmv::engine {

std::string_view to_text(Phase phase) {
  switch (phase) {
    case Phase::preparing:
      return "preparing";
    case Phase::connecting:
      return "connecting";
    case Phase::recording:
      return "recording";
    case Phase::reconnecting:
      return "reconnecting";
    case Phase::downloading:
      return "downloading";
    case Phase::audio:
      return "audio";
    case Phase::processing:
      return "processing";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "processing";
}

nlohmann::ordered_json Progress::serialize() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["phase"] = to_text(phase);
  json["downloaded"] = downloaded;
  // An absent value stays as a key holding null, so the payload always has the same five keys in
  // the same order.
  json["total"] = total ? nlohmann::ordered_json(*total) : nlohmann::ordered_json(nullptr);
  json["speed_bps"] = speed_bps;
  json["elapsed_secs"] =
      elapsed_secs ? nlohmann::ordered_json(*elapsed_secs) : nlohmann::ordered_json(nullptr);
  return json;
}

nlohmann::ordered_json ProgressEvent::serialize() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["item"] = item.serialize();
  json["progress"] = progress ? progress->serialize() : nlohmann::ordered_json(nullptr);
  return json;
}

void ProgressEmitter::call(ProgressEvent event) const {
  // A default-constructed emitter has no sender and drops every event.
  if (!send_) return;
  // Delivery failures are the shell's to swallow; none may reach a job.
  try {
    send_(event.serialize());
  } catch (...) {
  }
}

}  // namespace qmv::engine
