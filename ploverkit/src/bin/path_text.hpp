#pragma once
// A file-system path shown to the user as text.
#include <filesystem>
#include <string>

namespace ploverkit {

// The path's bytes as typed, with each maximal sequence that is not valid
// UTF-8 replaced by U+FFFD, so that reports and messages stay valid text.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

}  // namespace ploverkit
