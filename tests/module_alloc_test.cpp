// Allocation of local devices, as the device association hands them out.
#include "driver_fixture.hpp"

using namespace topos;

// Two allocations in a row are compared field by field with the type-1 profile and the server
// entry points. The host is reset first so its call log starts empty, and expect_no_more_calls at
// the end shows that allocating makes no host calls beyond what the test reads.
TEST(Allocate, FreshDeviceCarriesTheTypeOneProfile) {
    tovan::TestHost &host = tovan::TestHost::get();
    host.reset();
    LocalDevicePtr a = xf86TOPOSAllocate();
    LocalDevicePtr b = xf86TOPOSAllocate();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    for (LocalDevicePtr local : {a, b}) {
        EXPECT_STREQ(local->name, "TOUCHSCREEN");
        EXPECT_STREQ(local->type_name, "TOVAN POS TouchScreen");
        EXPECT_EQ(local->fd, -1);
        EXPECT_EQ(local->history_size, 0);
        EXPECT_EQ(local->flags, 0);
        EXPECT_EQ(local->dev, nullptr);
        EXPECT_EQ(local->device_config, xf86TOPOSConfig);
        EXPECT_EQ(local->device_control, xf86TOPOSControl);
        EXPECT_EQ(local->read_input, ReadInput);
        EXPECT_EQ(local->conversion_proc, TOPOSConvert);
        EXPECT_EQ(*record_of(local), *profile_for(1));
    }
    // Independent records: a change to one leaves the other and the profile.
    EXPECT_NE(record_of(a), record_of(b));
    // Writing 77 into a's record leaves b's record equal to the profile and the profile's own
    // min_x at 0, so each device gets its own copy rather than a shared record.
    record_of(a)->min_x = 77;
    EXPECT_EQ(*record_of(b), *profile_for(1));
    EXPECT_EQ(profile_for(1)->min_x, 0);
    host.expect_no_more_calls();
    host.reset();
}

// Allocation tries both of its allocations even when the first fails. Whichever one succeeded is
// freed, so one failure means one free and two failures mean none.
TEST(Allocate, NothingStaysAllocatedWhenMemoryRunsOut) {
    tovan::TestHost &host = tovan::TestHost::get();
    struct Case {
        const char *name;
        std::vector<int> failing;  // which of the two allocations fail
        int frees;
    };
    const Case cases[] = {
        {"second fails", {2}, 1},
        {"first fails", {1}, 1},
        {"both fail", {1, 2}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        host.reset();
        for (int n : c.failing)
            host.fail_alloc(n);
        EXPECT_EQ(xf86TOPOSAllocate(), nullptr);
        EXPECT_EQ(host.alloc_count(), 2) << "both are tried";
        EXPECT_EQ(host.free_count(), c.frees);
        host.expect_no_more_calls();
    }
    host.reset();
}
