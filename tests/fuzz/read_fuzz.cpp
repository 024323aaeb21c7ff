// Fuzzes the reading path of both panel types through the recording test
// host: any bytes, split into reads anywhere, with any pauses between them.
//
// Input: byte 0 chooses the panel type (bit 0) and the bridge byte (bits
// 1-2); then chunks, each a length byte (1..32 after % 32 + 1), a pause byte
// (ms) and that many line bytes.
//
// Checked after every call of ReadInput: never a press while a button is
// held; type-1 coordinates within 0..4095; a motion before every button
// event of a report. At the end of input every button is let go.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>

#include "dori.h"
#include "driver.hpp"
#include "seams.hpp"
#include "test_host.hpp"

namespace {

std::uint32_t fake_now = 0;
std::uint32_t fake_clock() {
    return fake_now;
}
int no_tone(int, unsigned) {
    return 0;
}

void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// Whether the driver asked to be read again once time has passed.
bool wake_up_asked = false;

// Checks the calls recorded since the last look. `ending`: the port is
// gone, and only the releases of held buttons may come.
void check_events(int type, std::set<int> &held, bool ending) {
    auto &calls = tovan::TestHost::get().calls();
    bool motion_seen = false;
    for (const tovan::Call &c : calls) {
        wake_up_asked |= c.kind == tovan::CallKind::WakeUp;
        if (c.kind == tovan::CallKind::Motion) {
            check(!ending, "motion after the end of input");
            motion_seen = true;
            if (type == 1)
                check(c.args[3] >= 0 && c.args[3] <= 4095 && c.args[4] >= 0 && c.args[4] <= 4095,
                      "type-1 coordinates out of range");
        } else if (c.kind == tovan::CallKind::Button) {
            const int button = c.args[1];
            const bool down = c.args[2] != 0;
            check(button >= 1 && button <= 3, "button out of range");
            if (down) {
                check(motion_seen, "a press without a motion before it");
                check(held.empty(), "a press while a button is held");
                held.insert(button);
            } else {
                check(ending || motion_seen, "a release without a motion before it");
                held.erase(button);
            }
        }
    }
    calls.clear();
}

std::string bridge_path() {
    static std::string path = [] {
        char dir[] = "/tmp/tovan-fuzz-XXXXXX";
        if (mkdtemp(dir) == nullptr)
            std::abort();
        return std::string(dir) + "/dori";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1)
        return 0;
    using namespace topos;
    auto &host = tovan::TestHost::get();
    host.reset();
    debug_level = 0;
    seams = Seams{"/nonexistent/console", no_tone, fake_clock};
    tovan::dori_set_path(bridge_path().c_str());

    const int type = data[0] & 1;
    LocalDevicePtr local = xf86TOPOSAllocate();
    tovan::HostDevice device = tovan::attach(local);
    local->dev = &device.dev;
    TOPOSDeviceRec &rec = *record_of(local);
    apply_profile(rec, type);
    rec.beep = 1;
    if (xf86TOPOSControl(&device.dev, DEVICE_INIT) != 0)
        std::abort();
    rec.dori = init_dori_bridge(0);
    if (rec.dori != nullptr)
        dori_set_status(rec.dori, (data[0] >> 1) & 3);

    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
        std::abort();
    local->fd = fds[0];
    AddEnabledDevice(local->fd);
    host.calls().clear();
    wake_up_asked = false;

    std::set<int> held;
    std::size_t at = 1;
    while (at + 2 <= size) {
        const std::size_t len = std::min<std::size_t>(data[at] % 32 + 1, size - at - 2);
        fake_now += data[at + 1];
        at += 2;
        // As a server: the driver asked to look at a quiet line again.
        if (std::exchange(wake_up_asked, false)) {
            ReadInput(local);
            check_events(type, held, false);
        }
        if (len == 0)
            break;
        if (write(fds[1], data + at, len) != static_cast<ssize_t>(len))
            std::abort();
        at += len;
        // As a server's select loop: read while the port is readable.
        for (std::size_t calls = 0; calls <= len + 1; ++calls) {
            pollfd p{local->fd, POLLIN, 0};
            if (poll(&p, 1, 0) != 1)
                break;
            ReadInput(local);
            check_events(type, held, false);
        }
    }
    close(fds[1]);  // the end of input
    for (std::size_t calls = 0; calls < size + 2 && host.enabled().count(local->fd) != 0; ++calls) {
        ReadInput(local);
        check_events(type, held, host.enabled().count(local->fd) == 0);
    }
    check(host.enabled().count(local->fd) == 0, "the ended port stays in the input loop");
    check(held.empty(), "a button stays held after the end of input");

    xf86TOPOSControl(&device.dev, DEVICE_CLOSE);
    check_events(type, held, true);
    host.reset();
    return 0;
}
