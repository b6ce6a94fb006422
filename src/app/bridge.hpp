#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/command_handler.hpp"
#include "app/permissions.hpp"

namespace qmv::app {

// The answer to one page call: the JSON value, or the error value that
// rejects the page's promise.
using BridgeResult = std::expected<nlohmann::ordered_json, nlohmann::ordered_json>;
// Takes exactly one answer; may be called on any thread.
using Responder = std::function<void(BridgeResult)>;

// The desktop's two texts a paste takes: the clipboard (Copy, then Paste or
// Ctrl+V) and the text last selected anywhere (X11's PRIMARY selection),
// which a middle click pastes.
enum class Selection { clipboard, primary };

// What the window offers to the shell's own plugin commands.
class PluginHost {
 public:
  virtual ~PluginHost() = default;
  // The Yes/No (or Ok) message box; answers the pressed button's name.
  virtual void message_dialog(const nlohmann::ordered_json& args, Responder respond) = 0;
  // Opens an address with the system's default handler (one that
  // opener_address gave).
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
  // The clipboard's or the selection's text, in any of the forms the desktop
  // offers text in; answers null when it holds none or cannot be read.
  virtual void read_clipboard_text(Selection which, Responder respond) = 0;
  // Ends the event loop and starts the program again after the shutdown.
  virtual void restart() = 0;
  // Calls the page's callback with data for the listener event_id. May be
  // called on any thread; the delivery is dropped when the listener has gone
  // by the time it reaches the page (Bridge::listening).
  virtual void deliver(std::uint64_t event_id, std::int64_t callback_id,
                       nlohmann::ordered_json data) = 0;
};

// The native end of the page's bridge: checks each call and routes it to the
// shell's plugin commands or to the program's command handler.
class Bridge {
 public:
  explicit Bridge(PluginHost& host);

  // The program's commands, available once the setup hook registered them.
  void set_handler(CommandHandler handler);

  // One message from the page: the JSON text {"cmd": name, "args": {...}}.
  // The program's commands run on a worker thread of their own.
  void handle(std::string_view message, const CallOrigin& origin, Responder respond);

  // Sends {event, id, payload} to every listener of the event.
  void emit(std::string_view event, const nlohmann::ordered_json& payload);

  // Drops every listener: the page that registered them has gone. Event ids
  // are never given out twice, so a delivery still on its way is recognised.
  void forget_listeners();
  // Whether the listener with this event id is still registered.
  bool listening(std::uint64_t event_id);

 private:
  void run_plugin(const std::string& cmd, const nlohmann::ordered_json& args, Responder& respond);

  PluginHost& host_;
  std::mutex mutex_;
  std::shared_ptr<const CommandHandler> handler_;
  struct Listener {
    std::string event;
    std::int64_t callback_id;
  };
  std::map<std::uint64_t, Listener> listeners_;  // by event id
  std::uint64_t next_event_id_ = 1;
};

}  // namespace qmv::app
