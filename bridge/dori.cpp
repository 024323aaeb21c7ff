// The button-mode bridge. Built with DORI_TRACE 1 into the driver, which
// prints its trace lines, and with DORI_TRACE 0 into the selector.
//
// The byte is read and written through the descriptor (pread and pwrite at
// offset 0), never through the mapping: the page cache is the same, so every
// mapping of the file sees a store at once, and a file that another process
// truncates cannot fault the process (the X server) with SIGBUS.
//
// /tmp is everybody's. The owner takes only a file that is its own: one it
// creates, or a regular file of its effective user with no other link (not
// one planted by another user, nor a link to some other file); a client
// takes no file with another link either. Every live
// owner holds a shared lock on the file; a lock that can be made exclusive
// tells that no other owner is alive. So a file whose owner has died starts
// cleared, and the last owner deletes the file, and only the file it holds.
#include "dori.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "sysio.hpp"

#ifndef DORI_TRACE
#define DORI_TRACE 0
#endif

namespace {

constexpr bool kTrace = DORI_TRACE != 0;

std::string &bridge_path() {
    static std::string path = "/tmp/dori";
    return path;
}

long &bridge_group() {
    static long gid = -1;
    return gid;
}

// One bridge per process, shared by all its users.
int dori_fd = -1;
int dori_client = 1;  // a close before any open acts as a client's
char *dori_addr = nullptr;
int dori_users = 0;

unsigned long addr_bits(const void *addr) {
    return static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(addr));
}

// Whether `path` still names the file open at `fd`.
bool path_holds(const char *path, int fd) {
    struct stat named {
    }, held{};
    return lstat(path, &named) == 0 && fstat(fd, &held) == 0 && named.st_dev == held.st_dev &&
           named.st_ino == held.st_ino;
}

// Whether this process is the only owner alive: no other holds its lock.
bool sole_owner(int fd) {
    return tovan::retry_eintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0;
}

// Unmaps and closes, and deletes the file when asked: the end of the last
// use, or of an open that failed half way. The file goes only while it is
// still the one held, and no other owner shares it.
void release_bridge(bool delete_file) {
    if (dori_addr != nullptr)
        munmap(dori_addr, 1);
    dori_addr = nullptr;
    dori_users = 0;
    if (dori_fd < 0)
        return;
    const char *path = bridge_path().c_str();
    if (delete_file && sole_owner(dori_fd) && path_holds(path, dori_fd))
        unlink(path);
    tovan::retry_eintr([] { return ::close(dori_fd); });
    dori_fd = -1;
}

// Whether a file found at the path may be used: a regular file with no
// other name (a store must not reach another file through a hard link),
// and for the owner one of its own effective user. Says why not on
// standard error.
bool may_use(const char *path, const struct stat &st, bool owner) {
    if (S_ISREG(st.st_mode) && st.st_nlink == 1 && (!owner || st.st_uid == geteuid()))
        return true;
    std::fprintf(stderr,
                 "dori: %s is not a bridge of this user (type %o, owner %u, %lu links); "
                 "remove it to use the button modes\n",
                 path, static_cast<unsigned>(st.st_mode & S_IFMT), static_cast<unsigned>(st.st_uid),
                 static_cast<unsigned long>(st.st_nlink));
    return false;
}

// Takes the owner's share of the file. A file that no other owner holds
// starts cleared: a choice left by an owner that died is no one's now.
// Never waits for a lock: anyone who may read the file may lock it, and the
// owner runs inside the X server. Without its share an owner only counts as
// gone to the others.
void join_owners(int fd, bool created) {
    if (sole_owner(fd) && !created) {
        const char none = 0;
        tovan::retry_eintr([&] { return ::pwrite(fd, &none, 1, 0); });
    }
    tovan::retry_eintr([&] { return ::flock(fd, LOCK_SH | LOCK_NB); });
}

bool is_open_bridge(const char *addr) {
    return addr != nullptr && addr != MAP_FAILED && addr == dori_addr && dori_fd >= 0;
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
void dori_set_group(long gid) {
    bridge_group() = gid;
}
}  // namespace tovan

extern "C" {

char *init_dori_bridge(int role) {
    if (dori_fd >= 0 && dori_addr != nullptr) {
        ++dori_users;
        return dori_addr;
    }
    dori_client = role;
    const char *path = bridge_path().c_str();
    // Never through a link, and never anything but a regular file: the
    // owner runs inside the X server.
    const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    auto open_with = [&](int more) {
        return tovan::retry_eintr([&] { return ::open(path, flags | more, 0666); });
    };
    // The owner tells a file it creates from one it finds: a failed open
    // deletes only its own.
    bool created = false;
    if (role == 0) {
        dori_fd = open_with(O_CREAT | O_EXCL);
        created = dori_fd >= 0;
        if (!created && errno == EEXIST)
            dori_fd = open_with(0);
    } else {
        dori_fd = open_with(0);
    }
    if constexpr (kTrace)
        std::fprintf(stderr, "here %d\n", dori_fd);

    void *addr = nullptr;
    struct stat st {};
    const char filler = 0;
    if (dori_fd < 0 || fstat(dori_fd, &st) != 0) {
        // errno tells why
    } else if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
    } else if (!created && !may_use(path, st, role == 0)) {
        errno = EPERM;
    } else if (lseek(dori_fd, 1, SEEK_SET) >= 0) {
        if (role == 0) {
            join_owners(dori_fd, created);
            if (bridge_group() >= 0 && fchown(dori_fd, -1, static_cast<gid_t>(bridge_group())) == 0)
                fchmod(dori_fd, 0660);
        }
        if constexpr (kTrace)
            std::printf("here\n");
        if (tovan::retry_eintr([&] { return ::write(dori_fd, &filler, 1); }) >= 0) {
            addr = mmap(nullptr, 1, role == 0 ? PROT_READ | PROT_WRITE : PROT_WRITE, MAP_SHARED,
                        dori_fd, 0);
            if (addr != MAP_FAILED) {
                dori_addr = static_cast<char *>(addr);
                dori_users = 1;
                if constexpr (kTrace)
                    std::fprintf(stderr, "dori_init: addr:%08lx fd:%d\n", addr_bits(addr), dori_fd);
                return dori_addr;
            }
        }
    }

    std::perror(nullptr);
    if constexpr (kTrace)
        std::fprintf(stderr, "dori_init: addr:%08lx fd:%d\n", addr_bits(addr), dori_fd);
    release_bridge(created);  // what was there before stays
    return nullptr;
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
    if constexpr (kTrace)
        std::fprintf(stderr, "dori_set: addr:%08lx stat:%d\n", addr_bits(addr), status);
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
    if constexpr (kTrace)
        std::fprintf(stderr, "dori_get: addr:%08lx stat:%d\n", addr_bits(addr), value);
    dori_set_status(addr, 0);
    return value <= 2 ? value : -1;
}

}  // extern "C"
