/*
 * Receives the page's JSON messages, checks their shape and their origin, and answers each through
 * its Responder. Plugin commands are handled here or passed to the PluginHost; the program's own
 * commands go to the registered handler on a detached thread. The mutex guards the handler
 * pointer, the listener map and the next event id. Each of these is copied out under the lock and
 * used outside it, so a host call can come back into the Bridge without deadlocking.
 */
#include "app/bridge.hpp"

#include <vector>

#include "qmv/core/shown_text.hpp"
#include "qmv/core/task.hpp"

namespace qmv::app {
namespace {

using json = nlohmann::ordered_json;

// Rejections carry a JSON string as the page's error value.
BridgeResult fail(std::string text) {
  return std::unexpected(json(std::move(text)));
}

constexpr std::string_view kUpdatesUnsupported = "updates are not supported on this platform";

}  // namespace

Bridge::Bridge(PluginHost& host) : host_(host) {}

void Bridge::set_handler(CommandHandler handler) {
  // The shared pointer is built outside the lock. A call that already copied the previous handler
  // keeps that handler alive until it finishes.
  auto shared = std::make_shared<const CommandHandler>(std::move(handler));
  std::lock_guard lock(mutex_);
  handler_ = std::move(shared);
}

void Bridge::handle(std::string_view message, const CallOrigin& origin, Responder respond) {
  // Parsing without exceptions yields a discarded value for bad JSON, which the check below
  // refuses.
  json parsed = json::parse(message, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("cmd") ||
      !parsed["cmd"].is_string()) {
    respond(fail("invalid command message"));
    return;
  }
  std::string cmd = parsed["cmd"].get<std::string>();
  // Missing or null args count as an empty object; any other value that is not an object is
  // refused.
  json args = parsed.value("args", json::object());
  if (args.is_null()) args = json::object();
  if (!args.is_object()) {
    respond(fail("invalid command message"));
    return;
  }
  // A page the shell does not serve gets nothing, not even the program's
  // own commands.
  if (!origin.local) {
    respond(fail("Command " + cmd + " not allowed by ACL"));
    return;
  }
  // Names without the "plugin:" prefix always pass here; plugin names must be on the grant list
  // and come from the "main" window.
  if (auto allowed = check_command(cmd, origin); !allowed) {
    respond(fail(allowed.error()));
    return;
  }
  if (cmd.starts_with("plugin:")) {
    run_plugin(cmd, args, respond);
    return;
  }
  std::shared_ptr<const CommandHandler> handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  if (!handler || !*handler) {
    respond(fail("the engine is not ready yet"));
    return;
  }
  // Some commands block without limit (a folder dialog, a removal that waits
  // for its job), so each gets its own thread.
  bool started = qmv::spawn_detached([handler, cmd, args, respond]() {
    // This generic failure text stays the answer when the handler throws something other than a
    // std::exception.
    commands::Answer answer = std::unexpected(std::string(commands::kCommandFailedText));
    try {
      answer = (*handler)(cmd, args);
    } catch (const std::exception& e) {
      answer = std::unexpected(std::string(e.what()));
    } catch (...) {
    }
    if (answer) {
      respond(std::move(*answer));
    } else {
      respond(fail(std::move(answer.error())));
    }
  });
  // Every call is answered, also when no thread could be made for it.
  if (!started) respond(fail("cannot run the command: no thread could be started"));
}

void Bridge::run_plugin(const std::string& cmd, const json& args, Responder& respond) {
  if (cmd == "plugin:event|listen") {
    auto event = args.find("event");
    auto handler = args.find("handler");
    if (event == args.end() || !event->is_string() || handler == args.end() ||
        !handler->is_number_integer()) {
      respond(fail("invalid args for command listen"));
      return;
    }
    // Ids count up from 1 and are never reused. The handler value is the page's callback id, which
    // is handed back on each delivery.
    std::uint64_t id;
    {
      std::lock_guard lock(mutex_);
      id = next_event_id_++;
      listeners_[id] = Listener{event->get<std::string>(), handler->get<std::int64_t>()};
    }
    respond(json(id));
  } else if (cmd == "plugin:event|unlisten") {
    // A missing or non-unsigned eventId, or an id that is not registered, still answers null.
    auto id = args.find("eventId");
    if (id != args.end() && id->is_number_unsigned()) {
      std::lock_guard lock(mutex_);
      listeners_.erase(id->get<std::uint64_t>());
    }
    respond(json(nullptr));
  } else if (cmd == "plugin:event|emit" || cmd == "plugin:event|emit_to") {
    auto event = args.find("event");
    if (event == args.end() || !event->is_string()) {
      respond(fail("invalid args for command emit"));
      return;
    }
    emit(event->get<std::string>(), args.value("payload", json(nullptr)));
    respond(json(nullptr));
  } else if (cmd == "plugin:dialog|message") {
    host_.message_dialog(args, respond);
  } else if (cmd == "plugin:opener|open_url") {
    auto url = args.find("url");
    if (url == args.end() || !url->is_string()) {
      respond(fail("invalid args for command open_url"));
      return;
    }
    // opener_address applies the allow list, refuses control and space characters, and for http(s)
    // also checks the host. The refused address is quoted only through shown_text.
    auto address = opener_address(url->get<std::string>());
    if (!address) {
      respond(fail("Not allowed to open url " + shown_text(url->get<std::string>()).str()));
      return;
    }
    auto opened = host_.open_url(*address);
    if (opened) {
      respond(json(nullptr));
    } else {
      // The system's words may quote the address.
      respond(fail(shown_text(opened.error()).str()));
    }
  } else if (cmd == "plugin:clipboard|read_text") {
    auto which = args.find("selection");
    // The primary selection is read only when "selection" is exactly "primary".
    bool primary = which != args.end() && *which == "primary";
    host_.read_clipboard_text(primary ? Selection::primary : Selection::clipboard, respond);
  } else if (cmd == "plugin:process|restart") {
    // The answer is sent before restart, so the page gets it before the event loop ends.
    respond(json(nullptr));
    host_.restart();
  } else if (cmd == "plugin:resources|close") {
    // Answered with null and nothing else done. Only the three updater commands on the grant list
    // that are not handled above reach the final branch.
    respond(json(nullptr));
  } else if (cmd == "plugin:updater|check") {
    // Signed installer packages do not exist for this platform: there is
    // never an update to offer.
    respond(json(nullptr));
  } else {
    // The updater's download and install.
    respond(fail(std::string(kUpdatesUnsupported)));
  }
}

void Bridge::emit(std::string_view event, const json& payload) {
  // Targets are collected under the lock and delivered after it is released. A host that calls
  // listening, or another locking method, during delivery would otherwise block on the
  // non-recursive mutex.
  std::vector<std::pair<std::uint64_t, std::int64_t>> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, l] : listeners_) {
      if (l.event == event) targets.emplace_back(id, l.callback_id);
    }
  }
  for (const auto& [id, callback] : targets) {
    host_.deliver(id, callback,
                  json{{"event", std::string(event)}, {"id", id}, {"payload", payload}});
  }
}

void Bridge::forget_listeners() {
  std::lock_guard lock(mutex_);
  // next_event_id_ is left as is, so ids of dropped listeners are never handed out again.
  listeners_.clear();
}

bool Bridge::listening(std::uint64_t event_id) {
  std::lock_guard lock(mutex_);
  return listeners_.contains(event_id);
}

}  // namespace qmv::app
