// mbexpad end to end: the real window under Xvfb, clicked through XTest,
// with the bridge file in the private /tmp of each test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "dori.h"
#include "harness.hpp"

using namespace e2e;

namespace {

bool has(const std::vector<std::string> &list, const std::string &item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

TEST(Selector, WithoutTheBridgeNoWindow) {
    Child selector({"/usr/bin/env", "-u", "DISPLAY", kToolkitLeaksAtExit, bin("mbexpad")},
                   "/tmp/out", "/tmp/err");
    EXPECT_EQ(selector.wait(), 0);
    EXPECT_EQ(selector.out(), "cannot build the bridge\n");
    EXPECT_EQ(selector.err(), "No such file or directory\n");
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
    EXPECT_TRUE(has(watch.atoms(window, "_NET_WM_WINDOW_TYPE"), "_NET_WM_WINDOW_TYPE_DIALOG"));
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
