// tovansim: a simulated TOVAN POS touch panel on a pseudo-terminal.
//
// Prints the path of the panel's port, answers type-1 commands, and sends
// the touches of a script (one action a line) read from a file or standard
// input. See tovansim(1).
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "panel_sim.hpp"

using namespace tovan::sim;

namespace {

const char *kUsage =
    "usage: tovansim [--type 0|1] [--link PATH] [--reply-code N | --reply HEX... | --silent]\n"
    "                [--reply-delay MS] [--baud N | --fast] [--split N[,N...]] [--gap MS]\n"
    "                [--script FILE] [--exit]\n"
    "script actions, one a line (# starts a comment):\n"
    "  down X Y | move X Y | up X Y   a report (type 1: MAKE, BODY, BREAK)\n"
    "  tap X Y                        down and up at one place\n"
    "  wait MS                        a pause\n"
    "  commands N                     wait until N commands have arrived\n"
    "  raw HEX...  |  noise HEX...    bytes as they are\n"
    "  hangup                         close the panel's end of the line\n";

bool parse_int(const std::string &text, int &out, int base = 10) {
    const char *begin = text.data();
    const char *end = text.data() + text.size();
    if (base == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        begin += 2;
    const auto [p, ec] = std::from_chars(begin, end, out, base);
    return ec == std::errc{} && p == end;
}

bool parse_hex_bytes(std::istringstream &in, std::vector<std::uint8_t> &out) {
    std::string word;
    while (in >> word) {
        int v = 0;
        if (!parse_int(word, v, 16) || v < 0 || v > 255)
            return false;
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return !out.empty();
}

struct Settings {
    Options options;
    std::vector<std::size_t> cuts;
    std::chrono::milliseconds gap{2};
    std::string script = "-";
    bool exit_after_script = false;
};

bool parse_args(int argc, char **argv, Settings &s) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string &out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        int n = 0;
        if (arg == "--type" && value(v) && parse_int(v, n) && (n == 0 || n == 1)) {
            s.options.panel_type = n;
        } else if (arg == "--link" && value(v)) {
            s.options.link = v;
        } else if (arg == "--reply-code" && value(v) && parse_int(v, n) && n >= 0 && n < 256) {
            s.options.reply = {0x90, static_cast<std::uint8_t>(n)};
        } else if (arg == "--reply" && value(v)) {
            std::istringstream in(v);
            s.options.reply.clear();
            if (!parse_hex_bytes(in, s.options.reply))
                return false;
        } else if (arg == "--silent") {
            s.options.reply.clear();
        } else if (arg == "--reply-delay" && value(v) && parse_int(v, n) && n >= 0) {
            s.options.reply_delay = std::chrono::milliseconds(n);
        } else if (arg == "--baud" && value(v) && parse_int(v, n) && n > 0) {
            s.options.baud = n;
        } else if (arg == "--fast") {
            s.options.baud = 0;
        } else if (arg == "--split" && value(v)) {
            std::istringstream in(v);
            std::string part;
            while (std::getline(in, part, ',')) {
                if (!parse_int(part, n) || n < 0)
                    return false;
                s.cuts.push_back(static_cast<std::size_t>(n));
            }
        } else if (arg == "--gap" && value(v) && parse_int(v, n) && n >= 0) {
            s.gap = std::chrono::milliseconds(n);
        } else if (arg == "--script" && value(v)) {
            s.script = v;
        } else if (arg == "--exit") {
            s.exit_after_script = true;
        } else {
            return false;
        }
    }
    return true;
}

// Runs the script; false (with a message) at a line it cannot read.
bool run_script(std::istream &in, Panel &panel, const Settings &s) {
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string action;
        if (!(words >> action))
            continue;
        int x = 0, y = 0, n = 0;
        std::vector<std::uint8_t> bytes;
        bool ok = true;
        auto send_touch = [&](Touch t) {
            const auto r = report(panel.options().panel_type, t, x, y);
            panel.send(r, s.cuts, s.gap);
        };
        if (action == "down" || action == "move" || action == "up" || action == "tap") {
            ok = static_cast<bool>(words >> x >> y) && x >= 0 && y >= 0;
            if (ok && action == "tap") {
                send_touch(Touch::Down);
                send_touch(Touch::Up);
            } else if (ok) {
                send_touch(action == "down"   ? Touch::Down
                           : action == "move" ? Touch::Move
                                              : Touch::Up);
            }
        } else if (action == "wait") {
            ok = static_cast<bool>(words >> n) && n >= 0;
            if (ok)
                std::this_thread::sleep_for(std::chrono::milliseconds(n));
        } else if (action == "commands") {
            ok = static_cast<bool>(words >> n) && n >= 0;
            if (ok && !panel.wait_commands(n, std::chrono::seconds(30)))
                std::fprintf(stderr, "tovansim: line %d: %d commands did not arrive\n", number, n);
        } else if (action == "raw" || action == "noise") {
            ok = parse_hex_bytes(words, bytes);
            if (ok)
                panel.send(bytes);
        } else if (action == "hangup") {
            panel.hang_up();
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "tovansim: line %d: cannot read \"%s\"\n", number, line.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    Settings settings;
    if (!parse_args(argc, argv, settings)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // SIGINT and SIGTERM end the wait after the script.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    std::ifstream file;
    if (settings.script != "-") {
        file.open(settings.script);
        if (!file) {
            std::fprintf(stderr, "tovansim: cannot read %s: %s\n", settings.script.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }
    try {
        Panel panel(settings.options);
        std::printf("%s\n", panel.path().c_str());
        std::fflush(stdout);
        const bool ok = run_script(settings.script == "-" ? std::cin : file, panel, settings);
        std::fprintf(stderr, "tovansim: script done\n");
        if (ok && !settings.exit_after_script && !panel.hung_up()) {
            int sig = 0;
            sigwait(&stop, &sig);
        }
        std::fprintf(stderr, "tovansim: received %zu bytes, %d commands\n", panel.received().size(),
                     panel.commands());
        return ok ? 0 : 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tovansim: %s\n", e.what());
        return 1;
    }
}
