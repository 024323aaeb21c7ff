// The module's door into the server: the entry point and the allocation of
// local devices.
#include "driver.hpp"

namespace topos {

namespace {

// 3.3.6: 3 << 24 | 3 << 17 | 6 << 10.
constexpr unsigned long kServerVersion = 50731008;
constexpr const char *kServerVersionText = " 3.3.6 ";

// Registered by init_module so that the server calls xf86TOPOSAllocate for a device named
// "tovanpos".
DeviceAssocRec tovanpos_assoc = {"tovanpos", xf86TOPOSAllocate};

}  // namespace

LocalDevicePtr xf86TOPOSAllocate() {
    // Both allocations first, as the server's allocator may fail either.
    auto *local = static_cast<LocalDevicePtr>(Xalloc(sizeof(LocalDeviceRec)));
    auto *rec = static_cast<TOPOSDeviceRec *>(Xalloc(sizeof(TOPOSDeviceRec)));
    // If only one allocation succeeded, it is freed before returning nullptr, so a failure leaks
    // neither block.
    if (local == nullptr || rec == nullptr) {
        if (local != nullptr)
            Xfree(local);
        if (rec != nullptr)
            Xfree(rec);
        return nullptr;
    }
    *rec = *profile_for(1);
    *local = LocalDeviceRec{};
    local->name = const_cast<char *>("TOUCHSCREEN");
    local->flags = 0;
    local->device_config = xf86TOPOSConfig;
    local->device_control = xf86TOPOSControl;
    local->read_input = ReadInput;
    local->control_proc = nullptr;
    local->close_proc = nullptr;
    local->switch_mode = nullptr;
    // xf86TOPOSGetCalibration and xf86TOPOSSetCalibration compare against this pointer to
    // recognise this driver's devices.
    local->conversion_proc = TOPOSConvert;
    local->fd = -1;
    local->atom = 0;
    local->dev = nullptr;
    local->private_data = rec;
    local->history_size = 0;
    local->type_name = "TOVAN POS TouchScreen";
    local->always_core = 0;
    return local;
}

}  // namespace topos

// The association is added before the version check, so it stays registered even when the version
// differs; the answer is 1 only for an exact match with kServerVersion.
extern "C" __attribute__((visibility("default"))) int init_module(unsigned long server_version) {
    xf86AddDeviceAssoc(&topos::tovanpos_assoc);
    if (server_version == topos::kServerVersion)
        return 1;
    // kServerVersionText carries its own leading space, which separates it from "version".
    ErrorF("Warning: TOVAN POS module compiled for version%s", topos::kServerVersionText);
    return 0;
}
