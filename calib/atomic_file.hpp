// Replacing a configuration file whole or not at all.
#pragma once

#include <string>

namespace tovan::calib {

// Writes `text` to `path` through a temporary file in the same folder,
// flushed to the disk and then renamed over `path`: a reader finds the old
// file or the new one, never a part. The new file keeps the old one's mode
// (0644 for a new one). On failure the old file is untouched, no temporary
// file is left, and `why` says what failed.
bool write_atomically(const std::string &path, const std::string &text, std::string &why);

}  // namespace tovan::calib
