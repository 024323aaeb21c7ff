// Fuzzes the XF86Config tokenizer with the configuration parser: any text as
// the body of a "tovanpos" subsection, read by a host that returns from
// xf86ConfigError and FatalError or by one that does not (it unwinds).
//
// Input: byte 0 chooses the host (bit 0: unwind), xf86Verbose (bit 1) and
// the debug level before the parse (bits 2-4); the rest is the text.
//
// Checked: the parse ends; the record keeps its limits (panel type 0 or 1,
// interval 0..31, a port and a name).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "driver.hpp"
#include "test_host.hpp"

namespace {

void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1)
        return 0;
    using namespace topos;
    auto &host = tovan::TestHost::get();
    host.reset();
    host.unwind_on_error((data[0] & 1) != 0);
    xf86Verbose = (data[0] >> 1) & 1;
    debug_level = (data[0] >> 2) & 7;

    LocalDevicePtr local = xf86TOPOSAllocate();
    check(local != nullptr, "allocation");
    host.set_config(std::string(reinterpret_cast<const char *>(data + 1), size - 1));
    LocalDevicePtr devices[] = {local};
    try {
        xf86TOPOSConfig(devices, 0, 1, &host.value());
    } catch (const tovan::HostUnwind &) {
        // The server would not have come back.
    }
    const TOPOSDeviceRec &rec = *record_of(local);
    check(rec.panel_type == 0 || rec.panel_type == 1, "panel type");
    check(rec.interval >= 0 && rec.interval <= 31, "interval");
    check(rec.port != nullptr && local->name != nullptr, "port and name");

    // The module keeps its copies of the configured texts while it is
    // loaded, and frees them at exit.
    host.reset();
    xf86Verbose = 0;
    debug_level = 0;
    return 0;
}
