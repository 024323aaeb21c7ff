// The button-mode bridge, one source built into the driver (the owner) and
// the selector (a client). Only the driver asks for trace lines.
//
// The byte is read and written through the descriptor (pread and pwrite at
// offset 0), never through the mapping: the page cache is the same, so every
// mapping of the file sees a store at once, and a file that another process
// truncates cannot fault the process (the X server) with SIGBUS.
//
// /tmp is everybody's. The bridge is its owner's alone (mode 0600) unless a
// group is named to store choices (0660). The owner takes only a file that
// is its own: one it creates, or a regular file of its effective user with
// no other link (not one planted by another user, nor a link to some other
// file). A client takes only a regular file with one link that belongs to
// a user a driver runs as: root (X.Org) or the client's own (tovanposd).
//
// Several owners of one user (drivers in several processes) share the
// bridge. Which of them are alive is told by the owners' lock, a second
// file beside the bridge that only their user may open (mode 0600 whatever
// the group): every live owner holds it shared. Not a lock on the bridge
// itself, which anyone who may open the bridge could hold. An owner that
// finds no other alive takes over: a bridge left by an owner that died is
// replaced by a new one, so its choice, and any descriptor still open on
// it, count for nothing. The last owner deletes both files, and only those
// it holds.
#include "dori.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "sysio.hpp"

namespace {

std::string &bridge_path() {
    static std::string path = "/tmp/dori";
    return path;
}

std::string lock_path() {
    return bridge_path() + ".lock";
}

long &bridge_group() {
    static long gid = -1;
    return gid;
}

std::string &failure() {
    static std::string text;
    return text;
}

void (*trace_sink)(const char *) = nullptr;

// One bridge per process, shared by all its users.
int dori_fd = -1;
int dori_client = 1;  // a close before any open acts as a client's
char *dori_addr = nullptr;
int dori_users = 0;
int lock_fd = -1;  // the owners' lock, while this process owns the bridge

std::string format(const char *fmt, va_list ap) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    return text;
}

__attribute__((format(printf, 1, 2))) void trace(const char *fmt, ...) {
    if (trace_sink == nullptr)
        return;
    va_list ap;
    va_start(ap, fmt);
    const std::string line = format(fmt, ap);
    va_end(ap);
    trace_sink(line.c_str());
}

// Says why the open fails; the first word stands.
__attribute__((format(printf, 1, 2))) void fail(const char *fmt, ...) {
    if (!failure().empty())
        return;
    va_list ap;
    va_start(ap, fmt);
    failure() = format(fmt, ap);
    va_end(ap);
}

std::string user_name(uid_t uid) {
    const passwd *pw = getpwuid(uid);
    return pw != nullptr ? pw->pw_name : "uid " + std::to_string(uid);
}

std::string group_name(gid_t gid) {
    const group *gr = getgrgid(gid);
    return gr != nullptr ? gr->gr_name : "gid " + std::to_string(gid);
}

// Who may write the file at `path`, in words.
std::string writers(const char *path) {
    struct stat st {};
    if (lstat(path, &st) != 0)
        return "";
    std::string who = " (only " + user_name(st.st_uid);
    if ((st.st_mode & S_IWGRP) != 0)
        who += " and the group " + group_name(st.st_gid);
    return who + " may write it)";
}

// The open failed: the system's word for it, or EPERM for a link.
void fail_open(const char *path) {
    int error = errno;
    if (error == ELOOP) {
        fail("%s is a symbolic link; remove it to use the button modes", path);
        error = EPERM;
    }
    fail("%s: %s%s", path, std::strerror(error), error == EACCES ? writers(path).c_str() : "");
    errno = error;
}

// Whether `path` still names the file open at `fd`.
bool path_holds(const char *path, int fd) {
    struct stat named {
    }, held{};
    return lstat(path, &named) == 0 && fstat(fd, &held) == 0 && named.st_dev == held.st_dev &&
           named.st_ino == held.st_ino;
}

bool owner_may_use(const struct stat &st) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid();
}

// Whether a file found at the path may be used: a regular file with no
// other name (a store must not reach another file through a hard link),
// for the owner one of its own effective user, for a client one of a
// driver's user. Otherwise says why, with errno EPERM.
bool may_use(const char *path, const struct stat &st, bool owner) {
    char why[64] = "";
    if (!S_ISREG(st.st_mode))
        std::snprintf(why, sizeof why, "not a regular file");
    else if (st.st_nlink != 1)
        std::snprintf(why, sizeof why, "a file with %lu links",
                      static_cast<unsigned long>(st.st_nlink));
    else if (owner ? st.st_uid != geteuid() : st.st_uid != 0 && st.st_uid != geteuid())
        std::snprintf(why, sizeof why, "a file of %s", user_name(st.st_uid).c_str());
    else
        return true;
    if (owner)
        fail("%s is not a bridge of this user: %s; remove it to use the button modes", path, why);
    else
        fail("%s is not the panel driver's bridge: %s; a driver's belongs to root%s", path, why,
             geteuid() == 0 ? "" : (" or " + user_name(geteuid())).c_str());
    errno = EPERM;
    return false;
}

// Takes the owners' lock: exclusive when no other owner holds it (`alone`),
// shared otherwise. Waits only while another owner holds it exclusive, for
// a few system calls: no one but the owners' user can open the file.
int take_owners_lock(bool &alone) {
    const std::string path = lock_path();
    for (;;) {
        const int fd = tovan::retry_eintr([&] {
            return ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                          0600);
        });
        if (fd < 0) {
            fail_open(path.c_str());
            return -1;
        }
        struct stat st {};
        if (fstat(fd, &st) != 0 || !owner_may_use(st) || (st.st_mode & 077) != 0) {
            fail("%s is not this user's alone; remove it to use the button modes", path.c_str());
            tovan::retry_eintr([&] { return ::close(fd); });
            errno = EPERM;
            return -1;
        }
        alone = tovan::retry_eintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0;
        if (!alone)
            tovan::retry_eintr([&] { return ::flock(fd, LOCK_SH); });
        if (path_holds(path.c_str(), fd))
            return fd;
        // The last owner deleted it between the open and the lock.
        tovan::retry_eintr([&] { return ::close(fd); });
    }
}

// A bridge that no live owner holds is stale: it goes, with whatever was
// stored in it. Anything else at the path stays, to be refused.
void remove_stale(const char *path) {
    struct stat st {};
    if (lstat(path, &st) == 0 && owner_may_use(st))
        unlink(path);
}

// Unmaps and closes; the last owner alive deletes the bridge (when
// `delete_file`: the end of the last use, or of an open that created it and
// failed half way) and the owners' lock. Each file goes only while it is
// still the one held. Keeps errno.
void release_bridge(bool delete_file) {
    const int error = errno;
    if (dori_addr != nullptr)
        munmap(dori_addr, 1);
    dori_addr = nullptr;
    dori_users = 0;
    const bool last =
        lock_fd >= 0 && tovan::retry_eintr([] { return ::flock(lock_fd, LOCK_EX | LOCK_NB); }) == 0;
    if (dori_fd >= 0) {
        const char *path = bridge_path().c_str();
        if (delete_file && last && path_holds(path, dori_fd))
            unlink(path);
        tovan::retry_eintr([] { return ::close(dori_fd); });
        dori_fd = -1;
    }
    if (lock_fd >= 0) {
        const std::string path = lock_path();
        if (last && path_holds(path.c_str(), lock_fd))
            unlink(path.c_str());
        tovan::retry_eintr([] { return ::close(lock_fd); });
        lock_fd = -1;
    }
    errno = error;
}

// The named group may store choices; without one the file is the owner's.
void give_to_group(int fd) {
    const long gid = bridge_group();
    if (gid >= 0 && fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(gid)) == 0)
        fchmod(fd, 0660);
}

bool is_open_bridge(const char *addr) {
    return addr != nullptr && addr != MAP_FAILED && addr == dori_addr && dori_fd >= 0;
}

// Opens the file at the bridge's path, as `init_dori_bridge` does; -1 with
// the failure said.
int open_bridge(bool owner, bool &created) {
    const char *path = bridge_path().c_str();
    // Never through a link, and never anything but a regular file: the
    // owner runs inside the X server.
    const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    auto open_with = [&](int more) {
        return tovan::retry_eintr([&] { return ::open(path, flags | more, 0600); });
    };
    int fd = -1;
    if (owner) {
        fd = open_with(O_CREAT | O_EXCL);
        created = fd >= 0;
        if (!created && errno == EEXIST)
            fd = open_with(0);
    } else {
        fd = open_with(0);
    }
    if (fd < 0)
        fail_open(path);
    return fd;
}

}  // namespace

namespace tovan {
int dori_peek_status(char *addr) {
    if (!is_open_bridge(addr))
        return -1;
    signed char value = 0;
    if (retry_eintr([&] { return ::pread(dori_fd, &value, 1, 0); }) != 1)
        value = 0;
    return value;
}
void dori_set_path(const char *path) {
    bridge_path() = path;
}
void dori_set_trace(void (*sink)(const char *line)) {
    trace_sink = sink;
}
const char *dori_failure() {
    return failure().c_str();
}
}  // namespace tovan

extern "C" {

void dori_set_group(long gid) {
    bridge_group() = gid;
}

char *init_dori_bridge(int role) {
    const bool owner = role == 0;
    if (dori_fd >= 0 && dori_addr != nullptr) {
        if (owner && dori_client == 0)
            give_to_group(dori_fd);
        ++dori_users;
        return dori_addr;
    }
    failure().clear();
    dori_client = role;
    bool alone = false, created = false;
    if (owner) {
        lock_fd = take_owners_lock(alone);
        if (lock_fd >= 0 && alone)
            remove_stale(bridge_path().c_str());
    }
    if (!owner || lock_fd >= 0)
        dori_fd = open_bridge(owner, created);
    trace("here %d\n", dori_fd);

    void *addr = MAP_FAILED;
    struct stat st {};
    const char filler = 0;
    if (dori_fd < 0) {
        // said
    } else if (fstat(dori_fd, &st) != 0) {
        fail_open(bridge_path().c_str());
    } else if (!created && !may_use(bridge_path().c_str(), st, owner)) {
        // said
    } else if (lseek(dori_fd, 1, SEEK_SET) < 0) {
        fail_open(bridge_path().c_str());
    } else {
        trace("here\n");
        if (owner)
            give_to_group(dori_fd);
        if (tovan::retry_eintr([&] { return ::write(dori_fd, &filler, 1); }) >= 0)
            addr = mmap(nullptr, 1, owner ? PROT_READ | PROT_WRITE : PROT_WRITE, MAP_SHARED,
                        dori_fd, 0);
        if (addr == MAP_FAILED)
            fail_open(bridge_path().c_str());
    }
    trace("dori_init: %s fd:%d\n", addr != MAP_FAILED ? "mapped" : "failed", dori_fd);
    if (addr == MAP_FAILED) {
        release_bridge(created);  // what was there before stays
        return nullptr;
    }
    if (alone)
        tovan::retry_eintr([] { return ::flock(lock_fd, LOCK_SH); });
    dori_addr = static_cast<char *>(addr);
    dori_users = 1;
    return dori_addr;
}

void close_dori_bridge(char *addr) {
    if (!is_open_bridge(addr))
        return;
    if (--dori_users == 0)
        release_bridge(dori_client == 0);
}

int dori_set_status(char *addr, int status) {
    if (!is_open_bridge(addr) || status > 2)
        return -1;
    trace("dori_set: stat:%d\n", status);
    const auto byte = static_cast<unsigned char>(status);
    if (tovan::retry_eintr([&] { return ::pwrite(dori_fd, &byte, 1, 0); }) != 1)
        return -1;
    return 0;
}

int dori_get_status(char *addr) {
    if (!is_open_bridge(addr))
        return -1;
    signed char value = 0;
    // A file cut short by another process reads as no choice.
    if (tovan::retry_eintr([&] { return ::pread(dori_fd, &value, 1, 0); }) != 1)
        value = 0;
    trace("dori_get: stat:%d\n", value);
    dori_set_status(addr, 0);
    return value <= 2 ? value : -1;
}

}  // extern "C"
