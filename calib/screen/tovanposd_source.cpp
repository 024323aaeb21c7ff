// tovanposd as a source: its calibration channel (see channel_protocol.hpp)
// hands over the raw events of the measured panel, which meanwhile move
// nothing on the screen; the calibration in force changes only at the end.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "channel_protocol.hpp"
#include "source.hpp"
#include "sysio.hpp"

namespace tovan::calib {

namespace {

constexpr int kAnswerMs = 3000;  // tovanposd answers at once; a hung one does not

// A connected tovanposd channel. open() connects, reads the panel lines up to ready, and asks to
// measure one panel. After that, read() turns motion and button lines into lifts, and apply()
// sends set and waits for its answer. buffer_ holds received bytes that no newline has ended yet,
// and all of them share it.
class TovanposdSource final : public Source {
public:
    bool open(const std::string &path, const char *device, std::string &why);

    int fd() const override { return fd_.get(); }
    bool read(std::vector<RawPoint> &lifts, std::string &why) override;
    bool apply(const Calibration &calibration, std::string &why) override;
    void restore() override {}  // nothing changes before apply
    const Panel &panel() const override { return panel_; }
    const char *host() const override { return "tovanposd"; }

private:
    bool send(const std::vector<std::string> &words);
    // The next whole line, waiting up to kAnswerMs for it; false when the
    // channel ended or stayed silent.
    bool next_line(std::vector<std::string> &words);
    bool take_line(std::vector<std::string> &words);
    bool receive();

    UniqueFd fd_;
    std::string buffer_;
    // The chosen panel's index, kept as the text tovanposd sent and sent back unparsed in measure
    // and set.
    std::string index_;
    Panel panel_;
    // The position from the latest motion line; a button release is recorded at it, and at 0,0 if
    // no motion came first.
    RawPoint last_;
};

bool TovanposdSource::send(const std::vector<std::string> &words) {
    const std::string text = channel::line(words);
    // send may take only part of the text, so the loop resends the rest. MSG_NOSIGNAL makes a
    // closed peer give an error instead of raising SIGPIPE.
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = retry_eintr([&] {
            return ::send(fd_.get(), text.data() + done, text.size() - done, MSG_NOSIGNAL);
        });
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads what is there into the buffer; false when the channel ended.
bool TovanposdSource::receive() {
    char chunk[4096];
    // MSG_DONTWAIT takes only what has already arrived, so read never blocks the window's loop.
    const ssize_t n =
        retry_eintr([&] { return ::recv(fd_.get(), chunk, sizeof chunk, MSG_DONTWAIT); });
    if (n > 0)
        buffer_.append(chunk, static_cast<std::size_t>(n));
    // A return of 0 means the peer closed. EAGAIN or EWOULDBLOCK means nothing has arrived yet,
    // but the channel is still open.
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

bool TovanposdSource::take_line(std::vector<std::string> &words) {
    const std::size_t end = buffer_.find('\n');
    if (end == std::string::npos)
        return false;
    words = channel::words(buffer_.substr(0, end));
    // The newline is erased too, so the next call starts at the following line; a partial line
    // stays until a later receive completes it.
    buffer_.erase(0, end + 1);
    return true;
}

bool TovanposdSource::next_line(std::vector<std::string> &words) {
    while (!take_line(words)) {
        pollfd p{fd_.get(), POLLIN, 0};
        // A timeout (0), a poll error or a closed channel each end the wait. words is cleared so
        // that callers testing w.empty() see no answer.
        if (retry_eintr([&] { return ::poll(&p, 1, kAnswerMs); }) <= 0 || !receive()) {
            words.clear();
            return false;
        }
    }
    return true;
}

bool TovanposdSource::open(const std::string &path, const char *device, std::string &why) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path that fills sun_path leaves no room for the terminating zero. It is refused with why
    // left empty, so find_source goes on to the next socket.
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd_.valid() || retry_eintr([&] {
                            return ::connect(fd_.get(),
                                             reinterpret_cast<const sockaddr *>(&address),
                                             sizeof address);
                        }) != 0) {
        // A missing socket, or one that no one listens on, leaves why empty: the sign to the
        // caller that no tovanposd is there, rather than that one failed.
        if (errno != ENOENT && errno != ECONNREFUSED)
            why = "cannot reach tovanposd at " + path + ": " + std::strerror(errno);
        return false;
    }
    std::vector<std::string> w;
    std::string list;
    int found = 0;
    // Lines before ready describe panels. A panel line has nine words: the index second, the port
    // eighth and the name ninth. Any other line is skipped.
    while (next_line(w) && w[0] != "ready") {
        if (w[0] != "panel" || w.size() != 9)
            continue;
        // Every panel's name goes into list, matched or not, for the messages below.
        list += std::string(list.empty() ? "" : ", ") + "\"" + w[8] + "\"";
        if (device != nullptr && w[8] != device)
            continue;
        // With device null every panel counts, so two panels already make found 2 and an error.
        ++found;
        index_ = w[1];
        panel_ = {w[8], w[7]};
    }
    if (w.empty() || w[0] != "ready") {
        why = "tovanposd at " + path + " does not answer";
        return false;
    }
    if (found != 1) {
        why = found > 1 ? "tovanposd runs several panels (" + list + "): name one with --device"
              : list.empty()
                  ? "tovanposd at " + path + " runs no panel"
                  : std::string("tovanposd has no panel \"") + device + "\", only " + list;
        return false;
    }
    // measuring must be the very next line; if the answer is refused instead, its second word is
    // given as the reason.
    if (!send({"measure", index_}) || !next_line(w) || w[0] != "measuring") {
        why = "tovanposd did not hand over \"" + panel_.name + "\"" +
              (w.size() > 1 && w[0] == "refused" ? ": " + w[1] : "");
        return false;
    }
    return true;
}

bool TovanposdSource::read(std::vector<RawPoint> &lifts, std::string &why) {
    const bool open = receive();
    std::vector<std::string> w;
    while (take_line(w)) {
        int a = 0, b = 0;
        if (w.size() == 3 && w[0] == "motion" && channel::number(w[1], a) &&
            channel::number(w[2], b))
            last_ = {a, b};
        else if (w.size() == 3 && w[0] == "button" && w[2] == "0")
            lifts.push_back(last_);
    }
    // Lifts read before the close are still handed back for the caller to use.
    if (!open)
        why = "tovanposd went away";
    return open;
}

bool TovanposdSource::apply(const Calibration &c, std::string &why) {
    std::vector<std::string> w;
    if (!send({"set", index_, std::to_string(c.min_x), std::to_string(c.max_x),
               std::to_string(c.min_y), std::to_string(c.max_y), c.swap_xy ? "1" : "0"})) {
        why = "tovanposd went away";
        return false;
    }
    // Events of the measured panel may still come before the answer.
    while (next_line(w))
        if (w[0] == "set" || w[0] == "refused")
            break;
    if (w.empty() || w[0] != "set") {
        why = "tovanposd refused the calibration" + (w.size() > 1 ? ": " + w[1] : std::string());
        return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<Source> open_tovanposd(const std::string &socket, const char *device,
                                       std::string &why) {
    auto source = std::make_unique<TovanposdSource>();
    if (!source->open(socket, device, why))
        return nullptr;
    return source;
}

}  // namespace tovan::calib
