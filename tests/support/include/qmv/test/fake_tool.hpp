#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Small shell scripts that stand in for external tools (yt-dlp, ffmpeg,
// taskkill) where a test pins the argument list or scripts the output.
namespace qmv::test {

// Writes an executable script "#!/bin/sh" + body to dir/name and returns its
// path. The file is complete before the name appears.
std::filesystem::path write_script(const std::filesystem::path& dir, std::string_view name,
                                   std::string_view body);

// A shell command that appends this call's arguments to file as one record;
// put it first in a script body. Arguments may hold any byte but NUL.
std::string record_args_command(const std::filesystem::path& file);

// The calls recorded in file, oldest first, each its argument list (without
// the program name). A missing file gives no calls.
std::vector<std::vector<std::string>> read_calls(const std::filesystem::path& file);

// A script that records its arguments to args_file and then runs body.
std::filesystem::path write_recording_script(const std::filesystem::path& dir,
                                             std::string_view name,
                                             const std::filesystem::path& args_file,
                                             std::string_view body = {});

// Quotes a text for /bin/sh between single quotes.
std::string shell_quote(std::string_view text);

}  // namespace qmv::test
