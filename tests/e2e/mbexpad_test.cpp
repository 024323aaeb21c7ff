// mbexpad end to end: the real window under Xvfb, clicked through XTest,
// with the bridge file in the private /tmp of each test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>

#include "daemon_fixture.hpp"
#include "dori.h"
#include "harness.hpp"
#include "sysio.hpp"

// Xlib last: its macros (None, Bool) would clash with GoogleTest's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace e2e;

namespace {

bool has(const std::vector<std::string> &list, const std::string &item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

// Without a bridge, or a display: no window, a word on what to do, and an
// exit status that says it failed.
TEST(Selector, WithoutTheBridgeNoWindow) {
    Child selector({"/usr/bin/env", "-u", "DISPLAY", kToolkitLeaksAtExit, bin("mbexpad")},
                   "/tmp/out", "/tmp/err");
    EXPECT_EQ(selector.wait(), 1);
    EXPECT_EQ(selector.out(), "cannot build the bridge\n");
    EXPECT_EQ(selector.err(),
              "mbexpad: /tmp/dori: No such file or directory\n"
              "mbexpad: the panel driver makes it when it switches the panel on: start the "
              "driver (X.Org with the tovanpos driver, or tovanposd) first\n");

    char *owner = init_dori_bridge(0);
    ASSERT_NE(owner, nullptr);
    Child no_display({"/usr/bin/env", "-u", "DISPLAY", kToolkitLeaksAtExit, bin("mbexpad")},
                     "/tmp/out", "/tmp/err");
    EXPECT_EQ(no_display.wait(), 3);
    EXPECT_EQ(no_display.err(), "mbexpad: cannot open the display (DISPLAY is not set)\n");
    close_dori_bridge(owner);
}

// A user who may not write the bridge is told who may, and what to do.
TEST(Selector, AUserWhoMayNotWriteTheBridge) {
    if (!real_root())
        GTEST_SKIP() << "acting as another user needs the machine's root";
    char *owner = init_dori_bridge(0);  // root's, as X.Org's without BridgeGroup
    ASSERT_NE(owner, nullptr);
    // The user runs a copy of its own: the build may lie where only root
    // may look (under /root).
    std::filesystem::copy_file(bin("mbexpad"), "/tmp/mbexpad");
    Child selector({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                    "/usr/bin/env", "-u", "DISPLAY", kToolkitLeaksAtExit, "/tmp/mbexpad"},
                   "/tmp/out", "/tmp/err");
    EXPECT_EQ(selector.wait(), 1);
    EXPECT_EQ(selector.out(), "cannot build the bridge\n");
    EXPECT_EQ(selector.err(),
              "mbexpad: /tmp/dori: Permission denied (only root may write it)\n"
              "mbexpad: a user may make choices when X.Org's Option \"BridgeGroup\" or "
              "tovanposd's --bridge-group names a group of theirs, or when tovanposd runs as "
              "that user\n");
    close_dori_bridge(owner);
}

TEST(Selector, ClicksStoreTheChoiceAndTheFocusStays) {
    XServer x;
    Watcher watch(x.display());
    char *owner = init_dori_bridge(0);  // the driver's part
    ASSERT_NE(owner, nullptr);

    const unsigned long other = watch.focused_window();
    ASSERT_EQ(watch.focus(), other);

    Child selector({"/usr/bin/env", "DISPLAY=" + x.display(), kToolkitLeaksAtExit, bin("mbexpad")},
                   "/tmp/out", "/tmp/err");
    const unsigned long window = watch.find_window("dori");
    ASSERT_NE(window, 0u) << selector.err();
    EXPECT_TRUE(has(watch.atoms(window, "_NET_WM_WINDOW_TYPE"), "_NET_WM_WINDOW_TYPE_DOCK"));
    EXPECT_TRUE(has(watch.atoms(window, "_NET_WM_STATE"), "_NET_WM_STATE_ABOVE"));

    // One row: "Center" in the left half, "Right" in the right half.
    const auto box = watch.geometry(window);
    const int center_x = box.x + box.width / 4, right_x = box.x + box.width * 3 / 4;
    const int y = box.y + box.height / 2;
    struct Step {
        int x;
        int byte;
    };
    for (const Step s : {Step{center_x, 1}, Step{right_x, 2}, Step{center_x, 1}}) {
        watch.click(s.x, y);
        EXPECT_TRUE(eventually([&] { return bridge_byte() == s.byte; }, 2s)) << bridge_byte();
        EXPECT_EQ(watch.focus(), other) << "the selector never takes the focus";
    }

    watch.request_close(window);
    EXPECT_EQ(selector.wait(), 0) << selector.err();
    EXPECT_TRUE(std::filesystem::exists("/tmp/dori")) << "a client leaves the file";
    EXPECT_EQ(selector.out(), "");
    close_dori_bridge(owner);
}

// In a Wayland session the selector is an X client of the session's
// XWayland: only there are its hints (above the sale application, never the
// keyboard focus) honoured. Here the Wayland display is a socket that never
// answers: a window made through it would never show.
TEST(Selector, InAWaylandSessionItTakesTheXDisplay) {
    XServer x;
    Watcher watch(x.display());
    char *owner = init_dori_bridge(0);
    ASSERT_NE(owner, nullptr);
    std::filesystem::create_directory("/tmp/runtime");
    tovan::UniqueFd wayland(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/tmp/runtime/wayland-0");
    ASSERT_EQ(bind(wayland.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(wayland.get(), 4), 0);

    Child selector({"/usr/bin/env", "-u", "GDK_BACKEND", "DISPLAY=" + x.display(),
                    "WAYLAND_DISPLAY=wayland-0", "XDG_RUNTIME_DIR=/tmp/runtime",
                    "XDG_SESSION_TYPE=wayland", kToolkitLeaksAtExit, bin("mbexpad")},
                   "/tmp/out", "/tmp/err");
    const unsigned long window = watch.find_window("dori");
    ASSERT_NE(window, 0u) << selector.err();
    watch.request_close(window);
    EXPECT_EQ(selector.wait(), 0) << selector.err();
    close_dori_bridge(owner);
}

// ---- the selector with the driver on a terminal's display ----

namespace {

// tovanposd with a panel, and the selector beside it.
class SelectorOnATerminal : public Daemon {
protected:
    void run_selector(const std::vector<std::string> &args = {}) {
        std::vector<std::string> argv = {"/usr/bin/env", "DISPLAY=" + x.display(),
                                         kToolkitLeaksAtExit, bin("mbexpad")};
        argv.insert(argv.end(), args.begin(), args.end());
        selector.emplace(argv, dir / "sel.out", dir / "sel.err");
        window = watch.find_window("dori");
        ASSERT_NE(window, 0u) << selector->err();
    }
    // The window as it shows once it is drawn and has stopped changing,
    // with the pointer away from it.
    std::vector<unsigned long> settled(int from_x = 0, int width = -1) {
        watch.move(1000, 700);
        std::vector<unsigned long> last;
        eventually([&] {
            auto now = watch.image(window, from_x, width);
            const bool drawn = std::any_of(now.begin(), now.end(), [](auto p) { return p != 0; });
            return std::exchange(last, now) == now && drawn;
        });
        return last;
    }
    void click(bool right) {
        const auto box = watch.geometry(window);
        watch.click(box.x + box.width * (right ? 3 : 1) / 4, box.y + box.height / 3);
    }
    std::string seen(std::size_t count) {
        std::string out;
        for (const ButtonEvent &e : watch.buttons(count))
            out += std::to_string(e.button) + (e.press ? "+" : "-");
        return out;
    }

    std::optional<Child> selector;
    unsigned long window = 0;
};

}  // namespace

// A tap on "Right" shows the armed choice until the next touch used it.
TEST_F(SelectorOnATerminal, ShowsTheArmedChoiceUntilItIsUsed) {
    start("");
    run_selector();
    const auto box = watch.geometry(window);
    const auto rest = settled(), rest_left = settled(0, box.width / 3);
    click(true);
    ASSERT_TRUE(eventually([] { return bridge_byte() == 2; })) << bridge_byte();
    EXPECT_TRUE(eventually([&] { return settled() != rest; })) << "the armed button looks down";
    EXPECT_EQ(settled(0, box.width / 3), rest_left) << "\"Center\" stays up";
    watch.forget_buttons();
    panel->touch(Touch::Down, 2048, 2048);
    panel->touch(Touch::Up, 2048, 2048);
    EXPECT_EQ(seen(2), "3+3-");
    EXPECT_TRUE(eventually([&] { return settled() == rest; })) << "back at rest once used";
}

// A tap on the armed button takes the choice back.
TEST_F(SelectorOnATerminal, TheArmedButtonTappedAgainDisarms) {
    start("");
    run_selector();
    const auto rest = settled();
    click(true);
    ASSERT_TRUE(eventually([] { return bridge_byte() == 2; }));
    click(true);
    EXPECT_TRUE(eventually([] { return bridge_byte() == 0; })) << bridge_byte();
    EXPECT_TRUE(eventually([&] { return settled() == rest; }));
    watch.forget_buttons();
    panel->touch(Touch::Down, 2048, 2048);
    panel->touch(Touch::Up, 2048, 2048);
    EXPECT_EQ(seen(2), "1+1-");
}

// The driver stops: the buttons turn insensitive; it starts again: they
// work again, without a restart of the selector.
TEST_F(SelectorOnATerminal, FollowsTheDriver) {
    start("");
    run_selector();
    const auto rest = settled();
    ASSERT_EQ(daemon->stop(SIGTERM), 0);
    ASSERT_FALSE(exists("/tmp/dori"));
    EXPECT_TRUE(eventually([&] { return settled() != rest; })) << "insensitive, with a word why";
    click(true);
    EXPECT_FALSE(exists("/tmp/dori"));

    run_daemon();
    ASSERT_TRUE(eventually([] { return exists("/tmp/dori"); })) << daemon->err();
    EXPECT_TRUE(eventually([&] { return settled() == rest; }));
    click(true);
    EXPECT_TRUE(eventually([] { return bridge_byte() == 2; })) << bridge_byte();
    EXPECT_TRUE(selector->running());
}

TEST_F(SelectorOnATerminal, GeometryFromTheBottomRightCorner) {
    start("");
    run_selector({"--geometry", "-0-0"});
    const auto box = watch.geometry(window);
    EXPECT_EQ(box.x + box.width, 1024) << box.x << "+" << box.width;
    EXPECT_EQ(box.y + box.height, 768) << box.y << "+" << box.height;
}

// Without a window manager: a full-screen window mapped later does not
// hide the selector, and the selector asks for no close button.
TEST_F(SelectorOnATerminal, StaysAboveAWindowMappedLater) {
    start("");
    run_selector({"-geometry", "+10+10"});
    const unsigned long later = watch.cover_screen();
    EXPECT_TRUE(eventually([&] { return watch.stacked_above(window, later); }));
    const auto hints = watch.motif_hints(window);
    ASSERT_GE(hints.size(), 2u);
    constexpr long kFunctionsGiven = 1, kAll = 1, kClose = 32;
    ASSERT_TRUE(hints[0] & kFunctionsGiven);
    // "All but close" when kAll is set, else the close function is absent.
    EXPECT_EQ((hints[1] & kAll) != 0, (hints[1] & kClose) != 0) << hints[1];
}

// ---- the selector under the window managers of a terminal ----

namespace {

struct WindowManager {
    const char *name;
    std::vector<std::string> argv;  // empty: no window manager
};

std::string wm_name(const testing::TestParamInfo<WindowManager> &info) {
    return info.param.name;
}
void PrintTo(const WindowManager &wm, std::ostream *out) {
    *out << wm.name;
}

// An X server, the window manager of the case (once it manages the
// screen), and a bridge.
class SelectorUnderAWindowManager : public testing::TestWithParam<WindowManager> {
protected:
    void SetUp() override {
        const auto &argv = GetParam().argv;
        // The window manager alone may watch the root's button presses.
        XSelectInput(watch.display(), DefaultRootWindow(watch.display()), NoEventMask);
        XSync(watch.display(), False);
        if (!argv.empty()) {
            if (!std::filesystem::exists(argv[0]))
                GTEST_SKIP() << argv[0] << " is not installed (scripts/setup.sh installs it)";
            std::vector<std::string> run = {"/usr/bin/env", "DISPLAY=" + x.display()};
            run.insert(run.end(), argv.begin(), argv.end());
            wm.emplace(run, "/tmp/wm.out", "/tmp/wm.err");
            ASSERT_TRUE(eventually([&] {
                return !watch.atoms(DefaultRootWindow(watch.display()), "_NET_SUPPORTED").empty();
            })) << wm->err();
        }
        owner = init_dori_bridge(0);
        ASSERT_NE(owner, nullptr);
    }
    void TearDown() override {
        if (owner != nullptr)
            close_dori_bridge(owner);
    }
    Child selector(const std::string &geometry) {
        return Child({"/usr/bin/env", "DISPLAY=" + x.display(), kToolkitLeaksAtExit, bin("mbexpad"),
                      "-geometry", geometry},
                     "/tmp/sel.out", "/tmp/sel.err");
    }
    // The top-levels titled "dori" among the root's children, bottom
    // first; waits for `count` of them.
    std::vector<unsigned long> selectors(std::size_t count) {
        std::vector<unsigned long> found;
        eventually([&] {
            found.clear();
            Window root, parent, *children = nullptr;
            unsigned n = 0;
            XQueryTree(watch.display(), DefaultRootWindow(watch.display()), &root, &parent,
                       &children, &n);
            for (unsigned i = 0; i < n; ++i) {
                char *name = nullptr;
                XWindowAttributes a;
                if (XFetchName(watch.display(), children[i], &name) != 0 && name != nullptr) {
                    if (std::string(name) == "dori" &&
                        XGetWindowAttributes(watch.display(), children[i], &a) != 0 &&
                        a.map_state == IsViewable)
                        found.push_back(children[i]);
                    XFree(name);
                }
            }
            if (children != nullptr)
                XFree(children);
            return found.size() == count;
        });
        return found;
    }
    // The screen as it shows, kept as a PPM image beside the test's output
    // (the working folder).
    void screenshot(const std::string &what) {
        Display *d = watch.display();
        const auto [width, height] = watch.screen_size();
        XImage *image = XGetImage(d, DefaultRootWindow(d), 0, 0, width, height, AllPlanes, ZPixmap);
        ASSERT_NE(image, nullptr);
        const std::string path = std::filesystem::current_path() /
                                 ("mbexpad-" + std::string(GetParam().name) + "-" + what + ".ppm");
        std::ofstream out(path, std::ios::binary);
        out << "P6\n" << width << " " << height << "\n255\n";
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const unsigned long p = XGetPixel(image, x, y);
                const char rgb[3] = {static_cast<char>((p >> 16) & 0xff),
                                     static_cast<char>((p >> 8) & 0xff),
                                     static_cast<char>(p & 0xff)};
                out.write(rgb, 3);
            }
        XDestroyImage(image);
        std::cout << "screenshot: " << path << "\n";
    }

    XServer x;
    Watcher watch{x.display()};
    std::optional<Child> wm;
    char *owner = nullptr;
};

const WindowManager kWindowManagers[] = {
    {"none", {}},
    {"openbox", {"/usr/bin/openbox"}},
    {"matchbox", {"/usr/bin/matchbox-window-manager", "-use_titlebar", "yes"}},
};

}  // namespace

// A sale application started after the selector, full screen: the
// selector stays where -geometry put it, unframed (no title bar, no close
// button), above the application; a tap there arms "Right", a scanner's
// keys typed after the tap reach the application, and the keyboard focus
// is as it was once the pointer has left.
TEST_P(SelectorUnderAWindowManager, StaysAboveAFullScreenApplicationWithoutTakingItsKeys) {
    Child sel = selector("240x80-0-0");
    const auto found = selectors(1);
    ASSERT_EQ(found.size(), 1u) << "framed by the window manager, or not shown: " << sel.err();
    const unsigned long window = found[0];
    auto box = watch.geometry(window);
    EXPECT_EQ(box.x + box.width, 1024) << box.x << "+" << box.width;
    EXPECT_EQ(box.y + box.height, 768) << box.y << "+" << box.height;

    // The application: a terminal over the whole screen that keeps the
    // first line typed into it, then stays (font "fixed", 6x13: 200x80
    // cells cover 1024x768 where no window manager makes it full-screen).
    Child sale({"/usr/bin/env", "DISPLAY=" + x.display(), "/usr/bin/xterm", "-fullscreen",
                "-geometry", "200x80+0+0", "-title", "sale", "-e", "sh", "-c",
                "read line; echo \"$line\" > /tmp/scanned; exec sleep 60"},
               "/tmp/sale.out", "/tmp/sale.err");
    Child mapped({"/usr/bin/env", "DISPLAY=" + x.display(), "/usr/bin/xdotool", "search", "--sync",
                  "--onlyvisible", "--name", "^sale$"},
                 "/tmp/search.out", "/tmp/search.err");
    ASSERT_EQ(mapped.wait(5s), 0) << sale.err();
    std::this_thread::sleep_for(500ms);  // the window manager places it, the selector answers
    screenshot("sale");

    const unsigned long focus = watch.focus();
    box = watch.geometry(window);
    EXPECT_EQ(box.x + box.width, 1024);
    EXPECT_EQ(box.y + box.height, 768);
    watch.click(box.x + box.width * 3 / 4, box.y + box.height / 2);
    EXPECT_TRUE(eventually([] { return bridge_byte() == 2; }, 2s))
        << "the tap did not reach \"Right\": " << bridge_byte();

    Child scan({"/usr/bin/env", "DISPLAY=" + x.display(), "/usr/bin/xdotool", "type", "--delay",
                "20", "4006381333931\n"},
               "/tmp/scan.out", "/tmp/scan.err");
    EXPECT_EQ(scan.wait(5s), 0) << scan.err();
    EXPECT_TRUE(eventually([] {
        std::ifstream in("/tmp/scanned");
        std::string line;
        return std::getline(in, line) && line == "4006381333931";
    })) << "the scanner's keys did not reach the application";
    // A touch elsewhere: the keyboard is where it was before the tap.
    watch.move(100, 100);
    EXPECT_TRUE(eventually([&] { return watch.focus() == focus; })) << watch.focus();
    EXPECT_TRUE(sel.running());
}

// A menu (override-redirect) opened over the selector stays above it, and
// two selectors on one place do not raise over each other.
TEST_P(SelectorUnderAWindowManager, NeverAboveMenusNorInARaiseLoop) {
    Child first = selector("240x80+100+100");
    ASSERT_EQ(selectors(1).size(), 1u) << first.err();
    Child second = selector("240x80+100+100");
    const auto both = selectors(2);
    ASSERT_EQ(both.size(), 2u) << second.err();

    Display *d = watch.display();
    XSetWindowAttributes attrs;
    attrs.override_redirect = True;
    attrs.background_pixel = BlackPixel(d, 0);
    const Window menu =
        XCreateWindow(d, DefaultRootWindow(d), 150, 80, 120, 200, 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
    XMapRaised(d, menu);
    XSync(d, False);
    std::this_thread::sleep_for(500ms);
    screenshot("menu");
    for (const unsigned long window : both)
        EXPECT_TRUE(watch.stacked_above(menu, window)) << "a selector raised over the menu";

    // Restacks on the screen over one second, once all is drawn.
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
    XSync(d, True);
    std::this_thread::sleep_for(1s);
    XSync(d, False);
    int restacks = 0;
    for (XEvent e; XPending(d) > 0;) {
        XNextEvent(d, &e);
        restacks += e.type == ConfigureNotify;
    }
    XSelectInput(d, DefaultRootWindow(d), NoEventMask);
    EXPECT_EQ(restacks, 0) << "the selectors raise over each other";
    EXPECT_TRUE(first.running());
    EXPECT_TRUE(second.running());
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, SelectorUnderAWindowManager,
                         testing::ValuesIn(kWindowManagers), wm_name);
