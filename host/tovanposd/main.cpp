// tovanposd: runs the tovanpos input driver module against a live X display.
// See tovanposd(1).
#include <cstdio>
#include <cstring>
#include <string>

#include "server.hpp"

namespace {

const char *kUsage =
    "usage: tovanposd [--module PATH] [--config FILE] [--display NAME] [--log FILE]\n"
    "                 [--events] [--verbose]\n";

}  // namespace

int main(int argc, char **argv) {
    tovan::daemon::Settings settings;
    settings.module = TOVANPOS_DEFAULT_MODULE;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string &out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        bool ok = true;
        if (arg == "--module")
            ok = value(settings.module);
        else if (arg == "--config")
            ok = value(settings.config);
        else if (arg == "--display")
            ok = value(settings.display);
        else if (arg == "--log")
            ok = value(settings.log);
        else if (arg == "--events")
            settings.events = true;
        else if (arg == "--verbose")
            settings.verbose = true;
        else if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else
            ok = false;
        if (!ok) {
            std::fputs(kUsage, stderr);
            return 1;
        }
    }
    return tovan::daemon::Server::get().run(settings);
}
