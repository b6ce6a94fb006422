#pragma once

// What a job builds from the backend's answer and its workers' results: the
// links and headers of a direct download, the output file name and the texts
// the user reads.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "qmv/core/shown_text.hpp"
#include "qmv/fetch/lib.hpp"
#include "qmv/model/backend.hpp"
#include "qmv/model/item.hpp"

namespace qmv::engine {

// The resolved address, then every backup address in order.
std::vector<std::string> direct_links(const Resolved& resolved);

// "{title}.{ext}", made safe as a file name.
std::string output_file_name(const Item& item, const Resolved& resolved);

// The backend's headers plus "User-Agent: qmv-desktop/1.1.0" unless a
// user agent (any letter case) is already there.
fetch::TextMap request_headers(const Resolved& resolved);

// The detail the user reads after "yt-dlp failed: ": the last "ERROR: "
// line of the tail (else the status), without the user-info of any address
// and without any word holding "://".
ShownText ytdlp_error_text(std::string_view tail, std::string_view status);

// The last component of each path as text.
std::vector<std::string> other_file_names(const std::vector<std::filesystem::path>& paths);

}  // namespace qmv::engine
