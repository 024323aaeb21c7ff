// tovanposd's side of the calibration channel (channel_protocol.hpp): a
// Unix socket where tovancal --screen measures a panel while tovanposd
// keeps running it, whatever its output (a display or a kernel input
// device), and puts the result into force at once.
//
// Who may use it is who may open the socket: the user alone (mode 0600),
// or the bridge group's members too (0660) when tovanposd has one, as the
// system service does. Every write to a client is one that cannot block:
// a client that does not read is let go.
#pragma once

#include <poll.h>

#include <string>
#include <vector>

#include "sysio.hpp"

namespace tovan::daemon {

class CalibrationChannel {
public:
    // What the channel needs of the server, panels named by their index.
    struct Panels {
        virtual ~Panels() = default;
        virtual int count() const = 0;
        virtual std::string name(int panel) const = 0;
        // The calibration in force, and the port as configured; false when
        // there is none to tell.
        virtual bool calibration(int panel, int bounds[4], bool &swap, std::string &port) const = 0;
        virtual bool set_calibration(int panel, const int bounds[4], bool swap) = 0;
    };

    explicit CalibrationChannel(Panels &panels) : panels_(panels) {}
    ~CalibrationChannel() { close(); }
    CalibrationChannel(const CalibrationChannel &) = delete;
    CalibrationChannel &operator=(const CalibrationChannel &) = delete;

    // Listens at `path`, for the user alone or, with a group (>= 0), for its
    // members too. Takes the place of a socket left by a tovanposd that
    // died, never of one that answers or of anything else. False, with why.
    bool listen(const std::string &path, long group, std::string &why);
    const std::string &path() const { return path_; }

    // Appends the descriptors to watch: the socket's, and each client's.
    void watch(std::vector<pollfd> &fds) const;
    // Serves what poll found on the descriptors watch() appended, which
    // start at `fds`.
    void serve(const pollfd *fds);

    // Whether a client measures the panel: its events then go to that
    // client alone.
    bool measuring(int panel) const;
    void motion(int panel, int x, int y);
    void button(int panel, int button, bool down);

    // Lets every client go and removes the socket.
    void close();

private:
    struct Client {
        UniqueFd fd;
        std::string in;
        int panel = -1;  // the panel it measures
    };
    void accept_client();
    // Handles the client's whole lines; false when it is to go.
    bool handle(Client &client);
    bool send(Client &client, const std::vector<std::string> &words);
    Client *measurer(int panel);

    Panels &panels_;
    UniqueFd listener_;
    std::string path_;
    std::vector<Client> clients_;
};

}  // namespace tovan::daemon
