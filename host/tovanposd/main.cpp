// tovanposd: runs the tovanpos input driver module against a live X display,
// or as kernel input devices (--uinput). See tovanposd(1).
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "server.hpp"

namespace {

// The default module path and the version come from compile-time macros.
const char *kUsage =
    "usage: tovanposd [OPTION]...\n"
    "Runs the tovanpos touch panel driver on an X display, or as kernel input\n"
    "devices, reading the \"tovanpos\" subsections of an XF86Config file.\n"
    "\n"
    "  -m, --module=PATH        the driver module; default " TOVANPOS_DEFAULT_MODULE
    "\n"
    "  -c, --config=FILE        the configuration; default /etc/X11/XF86Config\n"
    "  -d, --display=NAME       the X display; default $DISPLAY\n"
    "  -u, --uinput[=NODE]      kernel input devices, no display; default off\n"
    "                           (one per panel, made through NODE or /dev/uinput)\n"
    "  -s, --size=WxH           the devices' axis range, 0..W-1 and 0..H-1; default\n"
    "                           16384x16384\n"
    "  -g, --bridge-group=NAME  the group that may use the bridge; default none\n"
    "  -S, --socket=PATH        the calibration channel for tovancal --screen; default\n"
    "                           $XDG_RUNTIME_DIR/tovanposd.socket\n"
    "  -l, --log=FILE           append the driver's log to FILE; default standard error\n"
    "  -e, --events             print each event on standard output; default off\n"
    "  -v, --verbose            log every configured value; default off\n"
    "  -h, --help               this text, then exit\n"
    "  -V, --version            the version, then exit\n";

// Status 2 marks a usage error; getopt_long's own errors end with it too.
int usage_error(const char *why) {
    std::fprintf(stderr, "tovanposd: %s\nTry 'tovanposd --help' for more information.\n", why);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    tovan::daemon::Settings settings;
    settings.module = TOVANPOS_DEFAULT_MODULE;
    const option options[] = {{"module", required_argument, nullptr, 'm'},
                              {"config", required_argument, nullptr, 'c'},
                              {"display", required_argument, nullptr, 'd'},
                              {"uinput", optional_argument, nullptr, 'u'},
                              {"size", required_argument, nullptr, 's'},
                              {"bridge-group", required_argument, nullptr, 'g'},
                              {"socket", required_argument, nullptr, 'S'},
                              {"log", required_argument, nullptr, 'l'},
                              {"events", no_argument, nullptr, 'e'},
                              {"verbose", no_argument, nullptr, 'v'},
                              {"help", no_argument, nullptr, 'h'},
                              {"version", no_argument, nullptr, 'V'},
                              {nullptr, 0, nullptr, 0}};
    // These record that an option was given, so that conflicts are checked after all options;
    // --display may name the empty string, so settings.display alone cannot tell.
    bool display = false, size = false;
    // "u::" gives -u an optional argument, which must be attached: "-u/dev/uinput" or
    // "--uinput=/dev/uinput". With "-u /dev/uinput", the path is left over and is refused below as
    // an unexpected argument.
    for (int c; (c = getopt_long(argc, argv, "m:c:d:u::s:g:S:l:evhV", options, nullptr)) != -1;) {
        switch (c) {
            case 'm': settings.module = optarg; break;
            case 'c': settings.config = optarg; break;
            case 'd':
                settings.display = optarg;
                display = true;
                break;
            case 'u':
                settings.uinput = true;
                // optarg is null when --uinput comes without a node; the setting then keeps its
                // default.
                if (optarg != nullptr)
                    settings.uinput_node = optarg;
                break;
            case 's':
                // parse_size answers nothing for a malformed size or one out of range, and the
                // program stops before any module is loaded.
                if (const auto parsed = tovan::daemon::uinput::parse_size(optarg))
                    settings.size = *parsed;
                else
                    return usage_error("--size takes WIDTHxHEIGHT, each from 2 to 32767");
                // The flag is set only once the size has been parsed.
                size = true;
                break;
            case 'g': settings.bridge_group = optarg; break;
            case 'S': settings.socket = optarg; break;
            case 'l': settings.log = optarg; break;
            case 'e': settings.events = true; break;
            case 'v': settings.verbose = true; break;
            case 'h': std::fputs(kUsage, stdout); return 0;
            case 'V': std::puts("tovanposd " TOVAN_VERSION); return 0;
            // getopt_long has already printed what was wrong, such as an unknown option or a
            // missing argument.
            default: std::fputs("Try 'tovanposd --help' for more information.\n", stderr); return 2;
        }
    }
    // Whatever is left after the options is refused, reported by its first word.
    if (optind < argc)
        return usage_error((std::string("unexpected argument '") + argv[optind] + "'").c_str());
    // Checked after the loop, so the order of the options on the command line does not matter.
    if (display && settings.uinput)
        return usage_error("--display and --uinput exclude each other");
    if (size && !settings.uinput)
        return usage_error("--size goes with --uinput");
    // Standard output carries the events alone: anything the module might
    // print there goes to standard error.
    settings.events_out = fdopen(dup(STDOUT_FILENO), "w");
    // If dup fails, fdopen gets -1 and answers null, so one check covers both. After dup2,
    // descriptor 1 writes to standard error, while events_out still reaches the original standard
    // output.
    if (settings.events_out == nullptr || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::perror("tovanposd: standard output");
        return 1;
    }
    // The same Server instance is what the host functions reach through Server::get().
    return tovan::daemon::Server::get().run(settings);
}
