#pragma once

// The page's end of the bridge: the script injected into the page, the calls
// it sends through the "qmv" message handler, and the events sent back to
// its listeners.

#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/bridge.hpp"
#include "shell/window.hpp"

namespace qmv::shell {

// What the glue reads at each call: the bridge, the calling window's label
// and the view that shows the page at that moment.
struct PageBridge {
  app::Bridge& bridge;
  std::string window_label;
  const MainWindow& main;
};

// Injects the bridge script (then extra_script, when not empty) before any
// page script, and hands every message of the page to page.bridge, answered
// on the main thread. page must outlive content.
void attach_bridge(WebKitUserContentManager* content, PageBridge& page,
                   const std::string& extra_script);

// A page's listeners go with it. A new page starts without listeners: those
// of the page it replaces would otherwise stay, and each event would reach it
// once more per load. A page whose web process ended has none either, so
// nothing is sent to a view without one.
void forget_listeners_with_page(WebKitWebView* view, app::Bridge& bridge);

// Calls the page's callback with data, on the main thread. Dropped once the
// event loop has ended, once alive has been released (the shell has gone) and
// when the listener event_id has gone by then.
void deliver_to_page(const PageBridge& page, const std::shared_ptr<int>& alive,
                     std::uint64_t event_id, std::int64_t callback_id,
                     const nlohmann::ordered_json& data);

}  // namespace qmv::shell
