/*
 * Serves a Unix stream socket through which clients read and change per-panel calibration. The
 * owner's poll loop calls watch() to append the listener and then each client, and passes the same
 * entries to serve(); clients_ must not change between the two calls. A new client first gets one
 * "panel" line per calibrated panel, then "ready". A client may then claim a panel with "measure",
 * after which motion() and button() forward that panel's events to it, and "set" stores new bounds
 * through panels_. close() removes the socket file.
 */
#include "calibration_channel.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "channel_protocol.hpp"

namespace tovan::daemon {

namespace {

// A client sends short lines; one that sends a long one without a line end
// is no client of this channel.
constexpr std::size_t kLongestLine = 1024;

bool address_of(const std::string &path, sockaddr_un &address) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    // The path must fit in sun_path with room for its terminating null, which the zeroed struct
    // supplies. An empty path is refused as well.
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    return true;
}

// Whether something answers at the socket `path`.
bool answered(const sockaddr_un &address) {
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A successful connect means a live listener; a refused one means the socket file was left
    // behind.
    return probe.valid() &&
           retry_eintr([&] {
               return ::connect(probe.get(), reinterpret_cast<const sockaddr *>(&address),
                                sizeof address);
           }) == 0;
}

}  // namespace

bool CalibrationChannel::listen(const std::string &path, long group, std::string &why) {
    sockaddr_un address;
    if (!address_of(path, address)) {
        why = "the calibration channel's path " + path + " is too long";
        return false;
    }
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        // An existing file is removed only if it is a socket owned by this effective user and
        // nothing answers on it. Anything else is refused, so listening never deletes another
        // user's file or takes over a live channel.
        if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid() || answered(address)) {
            why = path + (S_ISSOCK(st.st_mode) && st.st_uid == geteuid()
                              ? " answers already: another tovanposd listens there"
                              : " is there already and is no socket of this user");
            return false;
        }
        unlink(path.c_str());  // left by a tovanposd that died
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // Made for the user alone; opened to the group only once it is its.
    const mode_t old_mask = umask(0177);
    const bool bound = fd.valid() && ::bind(fd.get(), reinterpret_cast<const sockaddr *>(&address),
                                            sizeof address) == 0;
    umask(old_mask);
    if (!bound || ::listen(fd.get(), 4) != 0) {
        why = "cannot listen at " + path + ": " + std::strerror(errno);
        return false;
    }
    // path_ is set before the group step, so close() can unlink the file just bound if chown or
    // chmod fails.
    path_ = path;
    // A negative group keeps mode 0600 and the default group. A uid of -1 leaves the owner
    // unchanged.
    if (group >= 0 &&
        (chown(path.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(group)) != 0 ||
         chmod(path.c_str(), 0660) != 0)) {
        why = "cannot give " + path + " to its group: " + std::strerror(errno);
        close();
        return false;
    }
    listener_ = std::move(fd);
    return true;
}

void CalibrationChannel::watch(std::vector<pollfd> &fds) const {
    // When not listening, nothing is appended and serve() returns early too, so both sides agree
    // on the layout.
    if (!listener_.valid())
        return;
    fds.push_back({listener_.get(), POLLIN, 0});
    for (const Client &c : clients_)
        fds.push_back({c.fd.get(), POLLIN, 0});
}

void CalibrationChannel::serve(const pollfd *fds) {
    if (!listener_.valid())
        return;
    // fds[0] must be the listener and fds[i + 1] client i, as watch() laid them out. Accepting
    // comes last, so a new client never shifts that mapping during this pass.
    const bool incoming = (fds[0].revents & POLLIN) != 0;
    // The clients in the order watch() listed them; those that go are
    // removed after.
    std::vector<bool> gone(clients_.size(), false);
    for (std::size_t i = 0; i < clients_.size(); ++i) {
        const short revents = fds[i + 1].revents;
        // Any revents, including POLLHUP or POLLERR, leads to a recv, which then reports 0 or an
        // error.
        if (revents == 0)
            continue;
        char chunk[512];
        const ssize_t n = retry_eintr(
            [&] { return ::recv(clients_[i].fd.get(), chunk, sizeof chunk, MSG_DONTWAIT); });
        if (n > 0) {
            clients_[i].in.append(chunk, static_cast<std::size_t>(n));
            gone[i] = !handle(clients_[i]);
        } else {
            // A return of 0 is an orderly close. EAGAIN only means nothing is waiting yet, and the
            // client is kept.
            gone[i] = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        }
    }
    std::size_t i = 0;
    // erase_if walks in order, so the counter i pairs each client with its own gone flag.
    std::erase_if(clients_, [&](const Client &) { return gone[i++]; });
    if (incoming)
        accept_client();
}

void CalibrationChannel::accept_client() {
    UniqueFd fd(retry_eintr([&] {
        return ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    }));
    if (!fd.valid())
        return;
    // A panel of -1 means the client measures nothing.
    Client client{std::move(fd), {}, -1};
    for (int panel = 0; panel < panels_.count(); ++panel) {
        int bounds[4] = {};
        bool swap = false;
        std::string port;
        // On a failed send the function returns, and the client's descriptor is closed with it.
        if (panels_.calibration(panel, bounds, swap, port) &&
            !send(client, {"panel", std::to_string(panel), std::to_string(bounds[0]),
                           std::to_string(bounds[1]), std::to_string(bounds[2]),
                           std::to_string(bounds[3]), swap ? "1" : "0", port, panels_.name(panel)}))
            return;
    }
    // Only a client that received every line is kept.
    if (send(client, {"ready"}))
        clients_.push_back(std::move(client));
}

bool CalibrationChannel::send(Client &client, const std::vector<std::string> &words) {
    const std::string text = channel::line(words);
    const ssize_t n = retry_eintr([&] {
        return ::send(client.fd.get(), text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    });
    // The send does not block: a partial write counts as failure, and MSG_NOSIGNAL turns a closed
    // peer into an error return instead of SIGPIPE.
    return n == static_cast<ssize_t>(text.size());
}

CalibrationChannel::Client *CalibrationChannel::measurer(int panel) {
    for (Client &c : clients_)
        if (c.panel == panel && panel >= 0)
            return &c;
    return nullptr;
}

bool CalibrationChannel::handle(Client &client) {
    // Each complete line is handled and removed. A trailing partial line stays in `in` until more
    // bytes arrive.
    for (std::size_t end; (end = client.in.find('\n')) != std::string::npos;) {
        const std::vector<std::string> w = channel::words(client.in.substr(0, end));
        client.in.erase(0, end + 1);
        int panel = -1;
        const bool known =
            w.size() >= 2 && channel::number(w[1], panel) && panel >= 0 && panel < panels_.count();
        bool sent = true;
        // A client that already measures this panel may ask again. Claiming another panel replaces
        // its previous claim, since client.panel holds one number.
        if (w[0] == "measure" && w.size() == 2) {
            if (!known)
                sent = send(client, {"refused", "no such panel"});
            else if (measurer(panel) != nullptr && measurer(panel) != &client)
                sent = send(client, {"refused", "another tovancal measures it"});
            else {
                client.panel = panel;
                sent = send(client, {"measuring", w[1]});
            }
        } else if (w[0] == "set" && w.size() == 7) {
            int bounds[4] = {};
            bool numbers = known;
            for (int k = 0; k < 4; ++k)
                numbers = numbers && channel::number(w[2 + k], bounds[k]);
            if (!numbers || (w[6] != "0" && w[6] != "1"))
                sent = send(client, {"refused", "a set takes a panel, four bounds and 0 or 1"});
            else if (!panels_.set_calibration(panel, bounds, w[6] == "1"))
                sent = send(client, {"refused", "an empty range maps nowhere"});
            else {
                if (client.panel == panel)
                    client.panel = -1;  // measured and set: the panel is the screen's again
                sent = send(client, {"set", w[1]});
            }
        } else {
            sent = send(client, {"refused", "not understood"});
        }
        if (!sent)
            return false;
    }
    // Whatever is left after the last newline must not exceed 1024 bytes, or the client is
    // dropped.
    return client.in.size() <= kLongestLine;
}

bool CalibrationChannel::measuring(int panel) const {
    return std::any_of(clients_.begin(), clients_.end(),
                       [&](const Client &c) { return c.panel == panel && panel >= 0; });
}

void CalibrationChannel::motion(int panel, int x, int y) {
    if (Client *c = measurer(panel);
        c != nullptr && !send(*c, {"motion", std::to_string(x), std::to_string(y)}))
        c->panel = -1;  // it does not read: the panel goes back to the screen
}

void CalibrationChannel::button(int panel, int button, bool down) {
    if (Client *c = measurer(panel);
        c != nullptr && !send(*c, {"button", std::to_string(button), down ? "1" : "0"}))
        c->panel = -1;
}

void CalibrationChannel::close() {
    clients_.clear();
    // The file is unlinked whenever a path was recorded, even with no listener, as after a failed
    // group step.
    if (listener_.valid() || !path_.empty())
        unlink(path_.c_str());
    listener_.reset();
    path_.clear();
}

}  // namespace tovan::daemon
