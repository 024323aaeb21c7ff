// tovanposd on an X server of the test's own (Xvfb), fed by a simulated
// panel through a subsection written for it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"
#include "panel_sim.hpp"
#include "temp_dir.hpp"

namespace e2e {

using tovan::sim::Panel;
using tovan::sim::Touch;

inline bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class Daemon : public ::testing::Test {
protected:
    explicit Daemon(const std::vector<std::string> &more_screens = {})
        : x(1024, 768, more_screens) {}

    // Starts a panel and tovanposd with a subsection for it holding `body`.
    void start(const std::string &body, int type = 1) {
        tovan::sim::Options options;
        options.panel_type = type;
        start(body, options);
    }
    void start(const std::string &body, tovan::sim::Options options) {
        options.link = link();
        panel.emplace(options);
        launch(body);
    }
    // Starts tovanposd for the panel already started.
    void launch(const std::string &body) {
        const int type = panel->options().panel_type;
        write_file(config(),
                   "Section \"Files\"\n    FontPath \"/nowhere\"\nEndSection\n"
                   "Section \"Xinput\"\n    SubSection \"tovanpos\"\n"
                   "        Port \"" +
                       link() + "\"\n        Beep 0\n" + body + "    EndSubSection\nEndSection\n");
        run_daemon();
        ASSERT_TRUE(device_on()) << daemon->err();
        if (type == 1) {
            ASSERT_TRUE(panel->wait_commands(2, 3s));
        }
    }

    void run_daemon(const std::vector<std::string> &extra = {}) {
        std::vector<std::string> argv = {bin("tovanposd"), "--module",  module_path(), "--config",
                                         config(),         "--display", display,       "--events"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        daemon.emplace(argv, dir / "out", dir / "err");
    }

    void tap(int x, int y) {
        panel->touch(Touch::Down, x, y);
        panel->touch(Touch::Up, x, y);
    }

    std::string link() const { return dir / "panel"; }
    std::string config() const { return dir / "XF86Config"; }

    TempDir dir;
    XServer x;
    Watcher watch{x.display()};
    std::string display = x.display();  // the daemon's display
    std::optional<Panel> panel;
    std::optional<Child> daemon;
};

}  // namespace e2e
