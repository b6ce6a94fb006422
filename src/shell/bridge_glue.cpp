/*
 * Joins the page's script messages to app::Bridge and carries answers and events back.
 * attach_bridge injects the bridge script and routes each "qmv" message to on_message. on_message
 * takes the call origin from the window label and the URI shown at that moment, then passes the
 * message text to bridge.handle. The result callback hops to the main thread and answers through a
 * shared ReplyHolder, which replies at most once. forget_listeners_with_page clears listeners on
 * every committed load and when the web process ends. deliver_to_page posts events to a page
 * callback, checking a liveness token and the listener on the main thread.
 */
#include "shell/bridge_glue.hpp"

#include <string_view>
#include <utility>

#include "shell/bridge_script.hpp"
#include "shell/main_loop.hpp"
#include "shell/policy.hpp"
#include "shell/shell.hpp"

namespace qmv::shell {
namespace {

using json = nlohmann::ordered_json;

// Compact output with non-ASCII kept as is. Invalid UTF-8 is replaced rather than thrown on, so a
// bad string in a result still produces an answer.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// One pending answer to a page call. WebKit's reply object must be answered
// and released on the main thread.
class ReplyHolder {
 public:
  // Takes its own references so the reply and its context stay valid while the bridge works
  // asynchronously.
  ReplyHolder(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ReplyHolder(const ReplyHolder&) = delete;
  ReplyHolder& operator=(const ReplyHolder&) = delete;
  // The last copy of the holder may die off the main thread. The raw pointers are copied out,
  // because the release can run after this object is gone.
  ~ReplyHolder() {
    auto* reply = reply_;
    auto* context = context_;
    auto release = [reply, context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (on_main_thread()) {
      release();
    } else {
      run_on_main(release);
    }
  }

  void send(const app::BridgeResult& result) {
    // Any later result is ignored, so the page's promise settles once.
    if (sent_) return;
    sent_ = true;
    // For example, a result of "x" becomes {"ok":true,"value":"x"}, and an error "bad" becomes
    // {"ok":false,"error":"bad"}.
    json answer = result ? json{{"ok", true}, {"value", *result}}
                         : json{{"ok", false}, {"error", result.error()}};
    auto text = dump(answer);
    // Returned as a JS string; the bridge script runs JSON.parse on it.
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool sent_ = false;
};

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* page = static_cast<PageBridge*>(data);
  // With no view yet, the origin is judged from an empty URI.
  const char* shown = page->main.view ? webkit_web_view_get_uri(page->main.view) : nullptr;
  auto origin = page_call_origin(page->window_label, shown ? shown : "");
  std::string text;
  // A message that is not a string reaches the bridge as empty text.
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
  }
  // Shared because both the result callback and the main-thread task hold it.
  auto holder = std::make_shared<ReplyHolder>(reply, jsc_value_get_context(value));
  page->bridge.handle(text, origin, [holder](app::BridgeResult result) {
    run_on_main([holder, result = std::move(result)] { holder->send(result); });
  });
  // TRUE tells WebKit that the reply is taken care of, since the answer comes later.
  return TRUE;
}

void add_script(WebKitUserContentManager* content, const std::string& source) {
  // Top frame only, at document start, so it runs before the page's own scripts.
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace

void attach_bridge(WebKitUserContentManager* content, PageBridge& page,
                   const std::string& extra_script) {
  g_signal_connect(content, "script-message-with-reply-received::qmv", G_CALLBACK(&on_message),
                   &page);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "qmv", nullptr);
  add_script(content, std::string(kBridgeScript));
  // Added after the bridge script, so it can already use window.__QMV_IPC__.
  if (!extra_script.empty()) add_script(content, extra_script);
}

void forget_listeners_with_page(WebKitWebView* view, app::Bridge& bridge) {
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_COMMITTED) {
                       static_cast<app::Bridge*>(data)->forget_listeners();
                     }
                   }),
                   &bridge);
  g_signal_connect(
      view, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
        static_cast<app::Bridge*>(data)->forget_listeners();
      }),
      &bridge);
}

void deliver_to_page(const PageBridge& page, const std::shared_ptr<int>& alive,
                     std::uint64_t event_id, std::int64_t callback_id, const json& data) {
  // Events of jobs that are still stopping after the window went: nobody
  // is left to see them, so they are not even kept.
  if (loop_over()) return;
  // Held weakly so queued events do not keep the shell alive. The page is captured by reference
  // and is only touched after this token is checked.
  std::weak_ptr<int> token = alive;
  // The data is serialized on the calling thread, and only the text crosses to the main thread.
  run_on_main([&page, token, event_id, callback_id, text = dump(data)] {
    // A listener of a page that has gone meanwhile: its callback id may
    // name another function in the page that replaced it.
    if (token.expired() || !page.main.view || !page.bridge.listening(event_id)) return;
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    // The id and data become named arguments of the function body. The data is parsed by the page,
    // so its text is never executed.
    g_variant_dict_insert_value(&dict, "id", g_variant_new_int64(callback_id));
    g_variant_dict_insert_value(&dict, "data", g_variant_new_string(text.c_str()));
    // The data travels as an argument, never spliced into script text.
    webkit_web_view_call_async_javascript_function(
        page.main.view, "window.__QMV_IPC__.runCallback(id, JSON.parse(data));", -1,
        g_variant_dict_end(&dict), nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

}  // namespace qmv::shell
