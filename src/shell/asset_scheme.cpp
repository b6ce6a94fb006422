/*
 * Serves the embedded page to WebKit under a custom URI scheme. serve_assets registers
 * on_scheme_request for the scheme, with the shell options as user data, and marks the scheme as
 * secure and CORS-enabled. For each request, the handler asks app::serve_asset for the status,
 * type, headers and body of the requested URI. When no asset table is set, it answers 404 with an
 * empty body.
 */
#include "shell/asset_scheme.hpp"

#include <libsoup/soup.h>

#include <string_view>

#include "app/assets.hpp"

namespace qmv::shell {
namespace {

constexpr const char* kScheme = "qmv";
// Passed to serve_asset together with the content-security policy settings.
constexpr std::string_view kOrigin = "qmv://localhost";

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& opts = *static_cast<const ShellOptions*>(data);
  app::AssetResponse r;
  if (opts.assets) {
    r = app::serve_asset(*opts.assets, webkit_uri_scheme_request_get_uri(request), kOrigin,
                         opts.config.csp, opts.config.csp_no_extend);
  } else {
    r.status = 404;
    r.mime = "text/plain";
  }
  // The body is wrapped in a memory stream sized to the body, so the response length matches the
  // bytes sent.
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  // The reason text comes only from the status: 200 gives "OK", and any other status gives "Not
  // Found".
  webkit_uri_scheme_response_set_status(response, r.status, r.status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, r.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Our three references are released once the request is finished with the response.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void serve_assets(WebKitWebContext* context, const ShellOptions& opts) {
  // The options arrive as a plain gpointer and are only read. No destroy notify is given, so
  // nothing frees them.
  webkit_web_context_register_uri_scheme(context, kScheme, &on_scheme_request,
                                         const_cast<ShellOptions*>(&opts), nullptr);
  auto* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

}  // namespace qmv::shell
