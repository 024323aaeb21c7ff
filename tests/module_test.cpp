// The built module as a server loads it: dlopen from a host that exports the
// host functions. Runs in a private mount namespace (its /tmp/dori is the
// module's own).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "panel_sim.hpp"
#include "test_host.hpp"

using namespace std::chrono_literals;
using tovan::CallKind;
using tovan::TestHost;

namespace {

// Each test loads the built module with dlopen. RTLD_NOW resolves every host symbol at load time,
// so a missing export makes SetUp fail instead of a later call. RTLD_LOCAL keeps the module's
// symbols out of the global namespace.
class Module : public ::testing::Test {
protected:
    void SetUp() override {
        host.reset();
        handle = dlopen(TOVANPOS_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        // The entry point is looked up by name, as a server does, and called with a server version
        // number.
        init = reinterpret_cast<int (*)(unsigned long)>(dlsym(handle, "init_module"));
        ASSERT_NE(init, nullptr);
    }
    // The module stays loaded, as in a server: the texts it keeps from the
    // configuration live as long as it does.
    void TearDown() override { host.reset(); }

    TestHost &host = TestHost::get();
    void *handle = nullptr;
    int (*init)(unsigned long) = nullptr;
};

}  // namespace

// 50731008 is the version value the module accepts and answers with 1.
TEST_F(Module, EntryChecksTheServerVersion) {
    EXPECT_EQ(init(50731008), 1);
    EXPECT_EQ(host.take(CallKind::Assoc),
              std::vector<std::string>{"xf86AddDeviceAssoc(\"tovanpos\")"});
    host.expect_no_more_calls();
    // A lower value and the next higher one both get 0 and a warning in the log. Even then, the
    // association is still added once.
    for (unsigned long other : {0ul, 50731009ul}) {
        EXPECT_EQ(init(other), 0);
        EXPECT_EQ(host.take(CallKind::Assoc).size(), 1u) << "registered all the same";
        EXPECT_EQ(host.take_log(), "Warning: TOVAN POS module compiled for version 3.3.6 ");
        host.expect_no_more_calls();
    }
}

// The whole life of one device is driven through the function pointers that the association and
// the allocated record hand out, not through the driver's symbols.
TEST_F(Module, OneDeviceFromAllocationToClose) {
    ASSERT_EQ(init(50731008), 1);
    ASSERT_EQ(host.associations().size(), 1u);
    tovan::sim::Options options;
    options.baud = 0;
    tovan::sim::Panel panel(options);

    LocalDevicePtr local = host.associations()[0]->device_allocate();
    ASSERT_NE(local, nullptr);
    EXPECT_STREQ(local->name, "TOUCHSCREEN");
    EXPECT_STREQ(local->type_name, "TOVAN POS TouchScreen");
    EXPECT_EQ(local->fd, -1);
    tovan::HostDevice device = tovan::attach(local);
    local->dev = &device.dev;

    // The text is the subsection body, with the simulated panel's path as the port. Beep 0 keeps
    // clicks, and their rests, out of the recorded calls.
    host.set_config("Port \"" + panel.path() + "\"\nBeep 0\nEndSubSection\n");
    LocalDevicePtr devices[] = {local};
    ASSERT_EQ(local->device_config(devices, 0, 1, &host.value()), 0);
    ASSERT_EQ(local->device_control(&device.dev, DEVICE_INIT), 0);
    ASSERT_EQ(local->device_control(&device.dev, DEVICE_ON), 0);
    // DEVICE_ON creates the bridge file in this test's private /tmp, and DEVICE_CLOSE must remove
    // it again.
    EXPECT_TRUE(std::filesystem::exists("/tmp/dori"));

    panel.touch(tovan::sim::Touch::Down, 2048, 1024);
    panel.touch(tovan::sim::Touch::Up, 2048, 1024);
    host.pump(local, 100);
    EXPECT_EQ(host.take_events(),
              (std::vector<std::string>{tovan::motion(2048, 1024), tovan::press(1),
                                        tovan::motion(2048, 1024), tovan::release(1)}));
    int x = 0, y = 0;
    // The raw position from the reports above, run through the module's conversion proc, must land
    // on 512, 192. The first axis is 0 and the count is 2, so both axes are converted.
    ASSERT_TRUE(local->conversion_proc(local, 0, 2, 2048, 1024, 0, 0, 0, 0, &x, &y));
    EXPECT_EQ(x, 512);
    EXPECT_EQ(y, 192);

    // Closing sets fd back to -1 and takes the port out of the host's enabled set.
    EXPECT_EQ(local->device_control(&device.dev, DEVICE_CLOSE), 0);
    EXPECT_EQ(local->fd, -1);
    EXPECT_FALSE(std::filesystem::exists("/tmp/dori"));
    EXPECT_EQ(host.enabled().size(), 0u);
}
