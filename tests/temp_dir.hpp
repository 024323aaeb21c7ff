// A private folder for one test, removed with everything in it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

class TempDir {
public:
    // mkdtemp replaces the trailing XXXXXX in place and creates the directory; if it fails, path_
    // stays empty.
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tovan-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
    }
    // Removal errors land in ec and are dropped, so the destructor never throws; an empty path_
    // removes nothing.
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    // Copies are deleted so only one object ever removes the directory.
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};
