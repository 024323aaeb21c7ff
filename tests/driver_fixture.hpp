// A device allocated by the driver and attached to the recording test host.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "driver.hpp"
#include "seams.hpp"
#include "test_host.hpp"

class DriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        host.reset();
        topos::debug_level = 0;
        // The machine's console is never sounded by a test.
        topos::seams = topos::default_seams();
        topos::seams.console_path = "/nonexistent/console";
        local = topos::xf86TOPOSAllocate();
        ASSERT_NE(local, nullptr);
        device = tovan::attach(local);
        local->dev = &device.dev;
    }
    void TearDown() override {
        topos::debug_level = 0;
        host.reset();  // the host owns the devices
    }

    topos::TOPOSDeviceRec &rec() { return *topos::record_of(local); }

    // Runs the configuration callback over `text`, as the body of a
    // "tovanpos" subsection.
    int configure(const std::string &text) {
        host.set_config(text);
        LocalDevicePtr devices[] = {local};
        return topos::xf86TOPOSConfig(devices, 0, 1, &host.value());
    }

    // As a host calls it: off and close end a switch-on that waits.
    int control(int mode) {
        if (mode == DEVICE_OFF || mode == DEVICE_CLOSE)
            host.drop_wait();
        return topos::xf86TOPOSControl(&device.dev, mode);
    }

    tovan::TestHost &host = tovan::TestHost::get();
    LocalDevicePtr local = nullptr;
    tovan::HostDevice device;
};
