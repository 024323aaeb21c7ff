// tovanposd --uinput as far as a machine without a uinput node takes it: the
// messages that say what is missing and what grants it, a device that cannot
// be made, and the bridge's group. DISPLAY is unset for every run: this mode
// needs no display. The devices themselves are made by a real kernel in the
// VM tests.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "harness.hpp"
#include "panel_sim.hpp"
#include "temp_dir.hpp"

using namespace e2e;

namespace {

std::size_t count(const std::string &text, const std::string &part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

class UinputDaemon : public ::testing::Test {
protected:
    // tovanposd with no DISPLAY, the module and configuration of the test,
    // and `options`; `before` comes ahead of it (a program that runs it).
    std::vector<std::string> argv(const std::vector<std::string> &options,
                                  const std::vector<std::string> &before = {}) {
        std::vector<std::string> a = before;
        a.insert(a.end(), {"/usr/bin/env", "-u", "DISPLAY", bin("tovanposd"), "--module",
                           module_path(), "--config", config()});
        a.insert(a.end(), options.begin(), options.end());
        return a;
    }
    // A subsection for each port.
    void configure(const std::vector<std::string> &ports) {
        std::string text = "Section \"Xinput\"\n";
        for (const std::string &port : ports)
            text += "  SubSection \"tovanpos\"\n    Port \"" + port +
                    "\"\n    Beep 0\n  EndSubSection\n";
        write_file(config(), text + "EndSection\n");
    }
    std::string config() const { return dir / "XF86Config"; }

    TempDir dir;
};

TEST_F(UinputDaemon, WhatIsMissingIsSaidInOneLine) {
    configure({"/nonexistent"});
    const std::string node = dir / "node";
    write_file(node, "");
    ASSERT_EQ(chmod(node.c_str(), 0), 0);
    struct Case {
        const char *name;
        std::vector<std::string> argv;
        int status;
        std::string line;
    };
    const Case cases[] = {
        // This namespace's /dev has no uinput node.
        {"no uinput node", argv({"--uinput"}), 1,
         "tovanposd: /dev/uinput: No such file or directory: the kernel's uinput module is "
         "needed (modprobe uinput)\n"},
        // The test user is root of its namespace: without the capabilities
        // that pass over file modes it is refused like any other user.
        {"a node of no access",
         argv({"--uinput=" + node},
              {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search"}),
         1,
         "tovanposd: " + node +
             ": Permission denied: the udev rule 70-tovanpos-uinput.rules gives the group "
             "uinput the right to make input devices; run tovanposd as a member of it (the "
             "service tovanposd-uinput does)\n"},
        {"a display as well", argv({"--uinput", "--display", ":0"}), 2,
         "tovanposd: --display and --uinput exclude each other\n"},
        {"a size of one side", argv({"--uinput", "--size", "800"}), 2,
         "tovanposd: --size takes WIDTHxHEIGHT, each from 2 to 32767\n"},
        {"a size for a display", argv({"--size", "800x600"}), 2,
         "tovanposd: --size goes with --uinput\n"},
        {"an unknown bridge group", argv({"--uinput", "--bridge-group", "no-such-group-here"}), 1,
         "tovanposd: --bridge-group no-such-group-here: no such group\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Child child(c.argv, dir / "out", dir / "err");
        EXPECT_EQ(child.wait(), c.status);
        EXPECT_NE(child.err().find(c.line), std::string::npos) << child.err();
    }
}

// A device the kernel will not make (the node is a plain file, which takes
// no uinput request) is that panel's failure alone: said once, tried again
// quietly with the panel, and the program goes on until it is stopped.
TEST_F(UinputDaemon, ADeviceThatCannotBeMadeWaitsAndTheBridgeHasItsGroup) {
    tovan::sim::Options options;
    options.link = dir / "panel1";
    tovan::sim::Panel first(options);
    options.link = dir / "panel2";
    tovan::sim::Panel second(options);
    configure({dir / "panel1", dir / "panel2"});
    const std::string node = dir / "node";
    write_file(node, "");
    const group *own = getgrgid(getgid());
    ASSERT_NE(own, nullptr);

    Child daemon(argv({"--uinput=" + node, "--bridge-group", own->gr_name, "--socket",
                       dir / "socket", "--events"}),
                 dir / "out", dir / "err");
    const std::string failed = ": cannot make its input device through " + node +
                               ": Inappropriate ioctl for device; trying again every second\n";
    ASSERT_TRUE(eventually([&] { return count(daemon.err(), failed) == 2; })) << daemon.err();
    // Each panel was switched on again (its two commands once more), and
    // nothing more was said.
    EXPECT_TRUE(first.wait_commands(4, 5s) && second.wait_commands(4, 5s));
    EXPECT_EQ(count(daemon.err(), failed), 2u) << daemon.err();
    EXPECT_TRUE(daemon.running());
    std::ifstream maps("/proc/" + std::to_string(daemon.pid()) + "/maps");
    const std::string mapped(std::istreambuf_iterator<char>(maps), {});
    ASSERT_NE(mapped.find("tovanpos.so"), std::string::npos);
    EXPECT_EQ(mapped.find("libX11"), std::string::npos) << "no X library is mapped";
    EXPECT_EQ(mapped.find("libxcb"), std::string::npos) << "no X library is mapped";

    struct stat st {};
    ASSERT_EQ(stat("/tmp/dori", &st), 0) << "the bridge is made when a panel is switched on";
    EXPECT_EQ(st.st_gid, getgid());
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    // tovancal --screen's channel, for the same group.
    ASSERT_EQ(stat((dir / "socket").c_str(), &st), 0) << daemon.err();
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_gid, getgid());
    EXPECT_EQ(st.st_mode & 07777, 0660u);

    EXPECT_EQ(daemon.stop(SIGTERM), 0);
    EXPECT_EQ(stat("/tmp/dori", &st), -1) << "closing the devices deletes the bridge";
    EXPECT_EQ(daemon.out(), "") << "no event went anywhere";
}

}  // namespace
