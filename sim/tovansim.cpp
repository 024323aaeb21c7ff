// tovansim: a simulated TOVAN POS touch panel on a pseudo-terminal.
//
// Prints the path of the panel's port, answers type-1 commands, and sends
// the touches of a script (one action a line) read from a file or standard
// input. See tovansim(1).
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "panel_sim.hpp"

using namespace tovan::sim;
using tovan::retry_eintr;
using tovan::UniqueFd;

namespace {

const char *kUsage =
    "usage: tovansim [OPTION]...\n"
    "A simulated TOVAN POS touch panel on a pseudo-terminal: prints the port's path,\n"
    "answers type-1 commands and sends the touches of a script.\n"
    "\n"
    "  -t, --type=0|1           panel type; default 1\n"
    "  -l, --link=PATH          a symbolic link to the port, removed at the end; default none\n"
    "      --reply-code=N       answer every command with reply code N; default 0\n"
    "      --reply=HEX...       answer every command with these bytes; default 90 00\n"
    "      --silent             answer no command; default off\n"
    "      --reply-delay=MS     answer after MS milliseconds; default 0\n"
    "  -b, --baud=N             pace the line at N baud; default 9600\n"
    "  -f, --fast               send as fast as the line takes it; default off\n"
    "      --split=N[,N...]     split each report at these offsets; default none\n"
    "      --gap=MS             pause between the parts of a split report; default 2\n"
    "  -s, --script=FILE        the script, - for standard input; default -\n"
    "  -x, --exit               end after the script; default wait for SIGINT or SIGTERM\n"
    "  -h, --help               this text, then exit\n"
    "  -V, --version            the version, then exit\n"
    "\n"
    "script actions, one a line (# starts a comment):\n"
    "  down X Y | move X Y | up X Y   a report (type 1: MAKE, BODY, BREAK)\n"
    "  tap X Y                        down and up at one place\n"
    "  wait MS                        a pause\n"
    "  commands N                     wait until N commands have arrived\n"
    "  raw HEX...  |  noise HEX...    bytes as they are\n"
    "  hangup                         close the panel's end of the line\n";

// The whole text must be a number, because from_chars has to consume every character: "12x" and ""
// both fail, and so does a value out of int range. In base 16 a leading 0x is skipped only when
// something follows it; "0x" alone parses the 0 and then fails at the x. A leading minus sign is
// accepted, so callers check the range themselves.
bool parse_int(const std::string &text, int &out, int base = 10) {
    const char *begin = text.data();
    const char *end = text.data() + text.size();
    if (base == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        begin += 2;
    const auto [p, ec] = std::from_chars(begin, end, out, base);
    return ec == std::errc{} && p == end;
}

// It reads the rest of the stream word by word, and each word must be a hex byte from 0 to 255,
// such as "90" or "0x8B". On a bad word it fails with `out` partly filled. It also fails when no
// word at all was read. It appends to `out`, so callers clear it first.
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

// cuts and gap apply to every touch report in the script; raw and noise bytes are sent without
// them.
struct Settings {
    Options options;
    std::vector<std::size_t> cuts;
    std::chrono::milliseconds gap{2};
    std::string script = "-";
    bool exit_after_script = false;
};

// kDone means help or version was printed (exit 0), and kBad leads to exit status 2.
enum Parsed { kRun, kDone, kBad };

// Reads the options; a bad value is named on standard error.
Parsed parse_args(int argc, char **argv, Settings &s) {
    // The long-only options take values from 256 up, so they cannot collide with any short option
    // letter.
    enum { kReplyCode = 256, kReply, kSilent, kReplyDelay, kSplit, kGap };
    const option options[] = {{"type", required_argument, nullptr, 't'},
                              {"link", required_argument, nullptr, 'l'},
                              {"reply-code", required_argument, nullptr, kReplyCode},
                              {"reply", required_argument, nullptr, kReply},
                              {"silent", no_argument, nullptr, kSilent},
                              {"reply-delay", required_argument, nullptr, kReplyDelay},
                              {"baud", required_argument, nullptr, 'b'},
                              {"fast", no_argument, nullptr, 'f'},
                              {"split", required_argument, nullptr, kSplit},
                              {"gap", required_argument, nullptr, kGap},
                              {"script", required_argument, nullptr, 's'},
                              {"exit", no_argument, nullptr, 'x'},
                              {"help", no_argument, nullptr, 'h'},
                              {"version", no_argument, nullptr, 'V'},
                              {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "t:l:b:fs:xhV", options, nullptr)) != -1;) {
        // optarg is null for options that take no argument, and then v is empty.
        const std::string v = optarg != nullptr ? optarg : "";
        int n = 0;
        bool ok = true;
        switch (c) {
            case 't':
                ok = parse_int(v, n) && (n == 0 || n == 1);
                s.options.panel_type = n;
                break;
            case 'l': s.options.link = v; break;
            case kReplyCode:
                ok = parse_int(v, n) && n >= 0 && n < 256;
                // --reply-code N is shorthand for --reply 90 N. --reply-code, --reply and --silent
                // each replace the reply, so whichever comes last on the command line wins.
                s.options.reply = {0x90, static_cast<std::uint8_t>(n)};
                break;
            case kReply: {
                std::istringstream in(v);
                s.options.reply.clear();
                // A --reply with no bytes fails, so an empty reply comes only from --silent.
                ok = parse_hex_bytes(in, s.options.reply);
                break;
            }
            case kSilent: s.options.reply.clear(); break;
            case kReplyDelay:
                ok = parse_int(v, n) && n >= 0;
                s.options.reply_delay = std::chrono::milliseconds(n);
                break;
            case 'b':
                ok = parse_int(v, n) && n > 0;
                s.options.baud = n;
                break;
            // Baud 0 tells send not to pace at all; a later --baud undoes --fast.
            case 'f': s.options.baud = 0; break;
            case kSplit: {
                std::istringstream in(v);
                // The offsets are appended, so a repeated --split adds to the earlier ones. With
                // --split=1,3 a five-byte report goes out as 1, 2 and 2 bytes. A bad part ends the
                // loop, and the run then ends with kBad.
                for (std::string part; ok && std::getline(in, part, ',');) {
                    ok = parse_int(part, n) && n >= 0;
                    s.cuts.push_back(static_cast<std::size_t>(n));
                }
                break;
            }
            case kGap:
                ok = parse_int(v, n) && n >= 0;
                s.gap = std::chrono::milliseconds(n);
                break;
            case 's': s.script = v; break;
            case 'x': s.exit_after_script = true; break;
            case 'h': std::fputs(kUsage, stdout); return kDone;
            case 'V': std::puts("tovansim " TOVAN_VERSION); return kDone;
            default: return kBad;  // getopt named the option
        }
        if (!ok) {
            // The long name is found by the option's value, and short options match by their
            // letter: c = 'b' finds "baud".
            const char *name = "";
            for (const option &o : options)
                if (o.name != nullptr && o.val == c)
                    name = o.name;
            std::fprintf(stderr, "tovansim: invalid value '%s' for --%s\n", v.c_str(), name);
            return kBad;
        }
    }
    if (optind < argc) {
        std::fprintf(stderr, "tovansim: unexpected argument '%s'\n", argv[optind]);
        return kBad;
    }
    return kRun;
}

// SIGINT and SIGTERM, taken through a descriptor so that every wait of the
// program (for the script's next line, a pause, the driver's commands, the
// end) also ends at one. Made before any thread, which inherits the block.
class StopSignals {
public:
    // While blocked, the signals stay pending for the signalfd instead of ending the process. The
    // mask set here belongs to the calling thread, and threads created later inherit it, so no
    // other thread takes the signals.
    StopSignals() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
        fd_.reset(signalfd(-1, &set_, SFD_CLOEXEC));
        if (!fd_.valid())
            throw std::system_error(errno, std::generic_category(), "signalfd");
    }
    int fd() const { return fd_.get(); }
    // Waits up to `limit` (for ever when negative); true when a stop signal
    // came.
    bool wait(std::chrono::milliseconds limit) const {
        // A negative limit makes poll wait with no time limit, and 0 only checks. The signal is
        // never read from the descriptor, so it stays pending and every later wait also returns at
        // once.
        pollfd p{fd_.get(), POLLIN, 0};
        return retry_eintr([&] { return ::poll(&p, 1, static_cast<int>(limit.count())); }) > 0;
    }

private:
    sigset_t set_;
    UniqueFd fd_;
};

// The script, a line at a time, from a descriptor (a file or standard
// input, which may keep the reader waiting).
class ScriptReader {
public:
    enum Got { kLine, kEnd, kStop, kError };
    ScriptReader(int fd, const StopSignals &stop) : fd_(fd), stop_(stop) {}
    // Reads accumulate in pending_, and each call hands out one line without its newline. At end
    // of input a last line that has no newline is still returned, followed by kEnd. A stop is seen
    // only while waiting for more input, not while complete lines remain buffered.
    Got next(std::string &line) {
        for (;;) {
            if (const auto end = pending_.find('\n'); end != std::string::npos) {
                line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return kLine;
            }
            if (ended_) {
                // std::exchange empties pending_, so the call after this one returns kEnd.
                line = std::exchange(pending_, {});
                return line.empty() ? kEnd : kLine;
            }
            pollfd fds[2] = {{stop_.fd(), POLLIN, 0}, {fd_, POLLIN, 0}};
            if (retry_eintr([&] { return ::poll(fds, 2, -1); }) < 0)
                return kError;
            if (fds[0].revents != 0)
                return kStop;
            char buf[4096];
            const ssize_t n = retry_eintr([&] { return ::read(fd_, buf, sizeof buf); });
            if (n < 0)
                return kError;
            pending_.append(buf, static_cast<std::size_t>(n));
            // A read of zero bytes marks the end of input; the loop then hands out whatever is
            // left.
            ended_ = n == 0;
        }
    }

private:
    int fd_;
    const StopSignals &stop_;
    std::string pending_;
    bool ended_ = false;
};

enum class Ran { kWhole, kBroken, kStopped };

// Runs the script to its end, to a line it cannot read (kBroken, with a
// message) or to a stop signal. `missed` is set when a "commands" wait ran
// out; the script goes on after it.
Ran run_script(ScriptReader &in, Panel &panel, const Settings &s, const StopSignals &stop,
               bool &missed) {
    std::string line;
    // number counts every line read, blank and comment lines included, so messages give the line's
    // position in the script.
    int number = 0;
    for (;;) {
        switch (in.next(line)) {
            case ScriptReader::kLine: break;
            case ScriptReader::kEnd: return Ran::kWhole;
            case ScriptReader::kStop: return Ran::kStopped;
            case ScriptReader::kError:
                std::fprintf(stderr, "tovansim: cannot read the script: %s\n",
                             std::strerror(errno));
                return Ran::kBroken;
        }
        ++number;
        // When there is no '#', find returns npos and substr keeps the whole line.
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string action;
        // A line with no word left after the comment is dropped is skipped.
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
            // Two non-negative integers are required. Words after them are ignored.
            ok = static_cast<bool>(words >> x >> y) && x >= 0 && y >= 0;
            // tap sends Down and then Up at the same point, with no pause between them beyond the
            // line pacing.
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
            // The pause is a wait on the stop signals, so SIGINT or SIGTERM cuts it short.
            if (ok && stop.wait(std::chrono::milliseconds(n)))
                return Ran::kStopped;
        } else if (action == "commands") {
            ok = static_cast<bool>(words >> n) && n >= 0;
            // The panel's thread counts the commands under a condition that
            // cannot be waited on together with the signals: the wait looks
            // for a stop between slices of it.
            const auto until = Clock::now() + std::chrono::seconds(30);
            // The wait runs in 50 ms slices, checking for a stop between them. It gives up after
            // 30 s in all, or at once after a hang-up. A count of 0 is met immediately. A parse
            // failure skips the loop and reaches the error below.
            while (ok && !panel.wait_commands(n, std::chrono::milliseconds(50))) {
                if (stop.wait(std::chrono::milliseconds(0)))
                    return Ran::kStopped;
                if (Clock::now() >= until || panel.hung_up()) {
                    std::fprintf(stderr, "tovansim: line %d: %d commands did not arrive\n", number,
                                 n);
                    missed = true;
                    break;
                }
            }
        } else if (action == "raw" || action == "noise") {
            // raw and noise behave alike: the bytes are paced at the line speed but are not split.
            ok = parse_hex_bytes(words, bytes);
            if (ok)
                panel.send(bytes);
        } else if (action == "hangup") {
            // After this, write_all finds master_ invalid, so later sends write nothing, and a
            // commands wait gives up at its first slice.
            panel.hang_up();
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "tovansim: line %d: cannot read \"%s\"\n", number, line.c_str());
            return Ran::kBroken;
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    Settings settings;
    switch (parse_args(argc, argv, settings)) {
        case kRun: break;
        case kDone: return 0;
        case kBad: std::fputs("Try 'tovansim --help' for more information.\n", stderr); return 2;
    }
    // The script is opened first: until the signals are taken, a stop
    // signal ends the program at once, also while a FIFO waits for its
    // writer.
    UniqueFd file;
    if (settings.script != "-") {
        file.reset(
            retry_eintr([&] { return ::open(settings.script.c_str(), O_RDONLY | O_CLOEXEC); }));
        if (!file.valid()) {
            std::fprintf(stderr, "tovansim: cannot read %s: %s\n", settings.script.c_str(),
                         std::strerror(errno));
            // A script that cannot be opened ends the program with status 1 before anything else
            // is set up.
            return 1;
        }
    }
    try {
        // The StopSignals and Panel constructors may throw std::system_error, which the handler
        // below reports with status 1.
        const StopSignals stop;  // before the panel's thread
        Panel panel(settings.options);
        std::printf("%s\n", panel.path().c_str());
        // Standard output going to a pipe is fully buffered, so the flush lets a reader see the
        // port's path before the script begins.
        std::fflush(stdout);
        ScriptReader script(file.valid() ? file.get() : STDIN_FILENO, stop);
        bool missed = false;
        const Ran ran = run_script(script, panel, settings, stop, missed);
        if (ran != Ran::kStopped)
            std::fprintf(stderr, "tovansim: script done\n");
        // After a complete script, unless --exit was given or the line was hung up, the panel
        // keeps answering commands until SIGINT or SIGTERM arrives. A stopped or broken script
        // ends at once.
        if (ran == Ran::kWhole && !settings.exit_after_script && !panel.hung_up())
            stop.wait(std::chrono::milliseconds(-1));
        std::fprintf(stderr, "tovansim: received %zu bytes, %d commands\n", panel.received().size(),
                     panel.commands());
        // Status 1 for a broken script or a commands wait that ran out. A stop by signal alone
        // still gives 0.
        return ran == Ran::kBroken || missed ? 1 : 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tovansim: %s\n", e.what());
        // Being local to the try block, the panel has already been destroyed by this point if it
        // was built, which stops its thread and removes the link.
        return 1;
    }
}
