// System calls at the edges: one retry helper for EINTR and a descriptor
// owner.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tovan {

// Calls `fn` again for as long as it fails with EINTR; answers its last
// result. Every read, write, open, close, select and poll goes through here.
template <typename Fn>
auto retry_eintr(Fn &&fn) {
    for (;;) {
        auto result = fn();
        if (!(result == -1 && errno == EINTR))
            return result;
    }
}

// Owns one descriptor; closes it when destroyed. release() hands it on.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            retry_eintr([this] { return ::close(fd_); });
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

}  // namespace tovan
