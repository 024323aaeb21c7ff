#include "port.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "sysio.hpp"

namespace topos {

int open_port(const char *path) {
    tovan::UniqueFd fd(tovan::retry_eintr(
        [&] { return ::open(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0); }));
    if (!fd.valid())
        return -1;
    if (tovan::retry_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
        if (errno == EWOULDBLOCK)
            errno = EBUSY;
        return -1;
    }
    // Keeps out readers that do not take the lock (not root, which the
    // kernel lets through). Not a terminal: the lock is all there is.
    ioctl(fd.get(), TIOCEXCL);
    return fd.release();
}

void close_port(int fd) {
    if (fd < 0)
        return;
    // The line may outlive this descriptor (another holds it open): it must
    // not stay closed to the next reader.
    ioctl(fd, TIOCNXCL);
    tovan::retry_eintr([&] { return ::close(fd); });
}

ssize_t read_port(int fd, std::span<std::uint8_t> buf) {
    auto read_once = [&] {
        return tovan::retry_eintr([&] { return ::read(fd, buf.data(), buf.size()); });
    };
    ssize_t n = read_once();
    if (n == 0) {
        // An idle line set to VMIN 0 reads nothing too, but poll does not
        // find it readable. Whether it is: a byte may have come since the
        // read, so read once more before calling the line ended.
        pollfd p{fd, POLLIN, 0};
        if (tovan::retry_eintr([&] { return ::poll(&p, 1, 0); }) != 1)
            return 0;
        if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0)
            n = read_once();
        if (n == 0) {
            errno = 0;
            return -1;
        }
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    return n;
}

int wait_readable(int fd, Clock::time_point deadline) {
    return tovan::retry_eintr([&] {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    });
}

}  // namespace topos
