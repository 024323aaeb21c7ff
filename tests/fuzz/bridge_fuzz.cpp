// Fuzzes the button-mode bridge with any sequence of operations and of
// changes to its files by others: absent, created, replaced, cut short,
// owned by another user, linked, the owners' lock opened to others.
//
// Input: one byte an operation (low 4 bits), its argument in the high bits.
//
// Checked: nothing is ever written through a link (a victim file keeps its
// content); a read answers -128..2 (the byte read as signed, 3..127 as -1);
// the owner never takes a file it did not create unless it is a regular file
// of its own with one name; no other user may open the bridge or its
// owners' lock; a released bridge is never touched;
// every trace line is one whole line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dori.h"

namespace {

std::string dir;
std::string bridge, lock, victim;
constexpr char kVictimText[] = "VICTIMDATA";

void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// A new file at `path` (what was there goes: the others who change the file
// do not write through links either, or the victim would change by their
// hand).
void write_file(const std::string &path, const char *bytes, std::size_t n, mode_t mode) {
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0)
        return;
    (void)!write(fd, bytes, n);
    close(fd);
}

std::string read_file(const std::string &path) {
    char buf[64];
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    const ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// No one but the owner's user may open the files it holds (no group is
// named here).
void check_private(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
        st.st_nlink == 1)
        check((st.st_mode & 077) == 0, "a file others may open");
}

void check_trace(const char *line) {
    const std::size_t n = std::strlen(line);
    check(n > 0 && line[n - 1] == '\n' && std::strchr(line, '\n') == line + n - 1,
          "a trace that is not one whole line");
}

// Whether the owner may take what is at the bridge's path now.
bool adoptable() {
    struct stat st {};
    if (lstat(bridge.c_str(), &st) != 0)
        return true;  // absent: the owner creates it
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char pattern[] = "/tmp/tovan-bridge-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        std::abort();
    dir = pattern;
    bridge = dir + "/dori";
    lock = bridge + ".lock";
    victim = dir + "/victim";
    tovan::dori_set_path(bridge.c_str());
    tovan::dori_set_trace(check_trace);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    unlink(bridge.c_str());
    rmdir(bridge.c_str());
    unlink(lock.c_str());
    write_file(victim, kVictimText, sizeof kVictimText - 1, 0600);
    std::vector<char *> held;  // uses of the bridge this process holds
    char *released = nullptr;

    for (std::size_t i = 0; i < size && i < 64; ++i) {
        const int arg = data[i] >> 4;
        switch (data[i] & 0x0F) {
            case 0: {  // the owner opens
                const bool may = adoptable();
                char *addr = init_dori_bridge(0);
                if (addr != nullptr) {
                    check(!held.empty() || may, "the owner took a file that is not its own");
                    if (held.empty()) {  // opened now, not handed out again
                        check_private(bridge);
                        check_private(lock);
                    }
                    held.push_back(addr);
                }
                break;
            }
            case 1: {  // a client opens
                char *addr = init_dori_bridge(1);
                if (addr != nullptr)
                    held.push_back(addr);
                break;
            }
            case 2:  // a use is given up
                if (!held.empty()) {
                    close_dori_bridge(held.back());
                    if (held.size() == 1)
                        released = held.back();
                    held.pop_back();
                }
                break;
            case 3:  // a choice is stored
                if (!held.empty())
                    dori_set_status(held.back(), arg - 8);
                break;
            case 4:  // a press reads the choice
                if (!held.empty()) {
                    const int v = dori_get_status(held.back());
                    check(v >= -128 && v <= 2, "a read out of range");
                }
                break;
            case 5: unlink(bridge.c_str()); break;
            case 6: {  // a file of this user appears
                const char bytes[2] = {static_cast<char>(arg % 4), 0};
                write_file(bridge, bytes, 1 + arg % 2, 0600);
                break;
            }
            case 7: {  // the file is cut short, if it is one
                struct stat st {};
                if (lstat(bridge.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1)
                    (void)!truncate(bridge.c_str(), arg % 3);
                break;
            }
            case 8: (void)!symlink(victim.c_str(), bridge.c_str()); break;
            case 9: (void)!link(victim.c_str(), bridge.c_str()); break;
            case 10:  // another user's file
                if (geteuid() == 0) {
                    const char bytes[2] = {2, 0};
                    write_file(bridge, bytes, 2, 0666);
                    (void)!chown(bridge.c_str(), 65534, 65534);
                }
                break;
            case 11: mkfifo(bridge.c_str(), 0600); break;
            case 12: mkdir(bridge.c_str(), 0700); break;
            case 13:  // a released address is used again
                if (released != nullptr && held.empty()) {
                    check(dori_get_status(released) == -1, "a released bridge was read");
                    check(dori_set_status(released, 1) == -1, "a released bridge was written");
                }
                break;
            case 14: {  // the owners' lock, opened to others
                const char none = 0;
                write_file(lock, &none, 0, 0644);
                chmod(lock.c_str(), 0644);
                break;
            }
            default: break;
        }
        check(read_file(victim) == kVictimText, "written through a link");
    }
    for (char *addr : held)
        close_dori_bridge(addr);
    check(read_file(victim) == kVictimText, "written through a link");
    unlink(bridge.c_str());
    rmdir(bridge.c_str());
    unlink(lock.c_str());
    return 0;
}
