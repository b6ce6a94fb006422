#pragma once

// Puts the window's decisions (policy.hpp) in front of what the web view and
// its context would do by themselves.

#include <webkit2/webkit2.h>

namespace qmv::shell {

// The view's navigation, new windows, permission requests and context menu.
void apply_page_policy(WebKitWebView* view);

// Every download is the program's own work, with its history; one that the
// web view starts by itself never gets anywhere.
void refuse_web_downloads(WebKitWebContext* context);

}  // namespace qmv::shell
