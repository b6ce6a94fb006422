#pragma once

#include <webkit2/webkit2.h>

#include "shell/shell.hpp"

namespace qmv::shell {

// Serves the embedded page under the shell's own scheme ("qmv://localhost/…")
// with the configuration's content-security policy, and marks the scheme as
// secure and CORS-enabled. opts must outlive the web context.
void serve_assets(WebKitWebContext* context, const ShellOptions& opts);

}  // namespace qmv::shell
