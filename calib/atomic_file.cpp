/*
 * Replaces a file whole: a hidden mkostemp sibling in the same folder gets the old file's
 * permission bits, the text and an fsync, then is renamed over the target, and the folder is
 * synced so the rename lasts. Any failure after the temporary exists removes it and fills `why`
 * with the system's error text.
 */
#include "atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "sysio.hpp"

namespace tovan::calib {

bool write_atomically(const std::string &path, const std::string &text, std::string &why) {
    const std::filesystem::path target(path);
    const std::string folder = target.has_parent_path() ? target.parent_path().string() : ".";
    // Hidden and without the .conf ending: X.Org's xorg.conf.d reads no
    // such file, should one ever be left.
    std::string temp = folder + "/." + target.filename().string() + ".XXXXXX";
    const auto fail = [&](const std::string &what) {
        why = what + ": " + std::strerror(errno);
        return false;
    };
    UniqueFd fd(retry_eintr([&] { return mkostemp(temp.data(), O_CLOEXEC); }));
    if (!fd.valid())
        return fail("cannot make a file in " + folder);
    struct stat old {};
    // mkostemp makes the file 0600, so the bits are copied: an old 0640 file gives 0640, a missing
    // one 0644.
    const mode_t mode = stat(path.c_str(), &old) == 0 ? old.st_mode & 07777 : 0644;
    bool written = fchmod(fd.get(), mode) == 0;
    // Partial writes resume at `done`; a zero return counts as failure rather than looping
    // forever.
    for (std::size_t done = 0; written && done < text.size();) {
        const ssize_t n =
            retry_eintr([&] { return write(fd.get(), text.data() + done, text.size() - done); });
        written = n > 0;
        if (written)
            done += static_cast<std::size_t>(n);
    }
    written = written && fsync(fd.get()) == 0;
    // Released so UniqueFd does not close it twice; a failed close counts as a failed write.
    const int closed = retry_eintr([&] { return close(fd.release()); });
    if (!written || closed != 0 || rename(temp.c_str(), path.c_str()) != 0) {
        // Kept because unlink may change errno, which `fail` reads.
        const int saved = errno;
        unlink(temp.c_str());
        errno = saved;
        return fail("cannot write " + path);
    }
    // The rename itself on the disk.
    UniqueFd dir(
        retry_eintr([&] { return open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    // A failed directory sync is ignored; the rename has already happened.
    if (dir.valid())
        fsync(dir.get());
    return true;
}

}  // namespace tovan::calib
