// Device control (init, on, off, close) and the commands of a type-1 panel.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "dori.h"
#include "driver.hpp"
#include "packet_state.hpp"
#include "port.hpp"
#include "protocol.hpp"
#include "seams.hpp"
#include "sysio.hpp"

namespace topos {

namespace {

constexpr int kAxisResolution = 9500;
constexpr unsigned kCommandPauseUs = 100000;
constexpr int kReplyWaitMs = 200;

// Opens the record's port for the device; reports why it cannot.
bool open_device_port(LocalDevicePtr local, const TOPOSDeviceRec &rec) {
    local->fd = open_port(rec.port);
    if (local->fd >= 0)
        return true;
    const int why = errno;
    if (why == EBUSY)
        ErrorF("TOPOS: %s is busy: another program (a second driver, or tovancal) reads it\n",
               rec.port);
    else
        ErrorF(
            "TOPOS: cannot open the port %s: %s%s\n", rec.port, std::strerror(why),
            why == EACCES ? " (the user must be in the dialout group, or the port's group)" : "");
    errno = why;
    Error("Unalbe to open TOVAN POS touchscreen device");
    return false;
}

// The bridge's own trace lines, one per open and per access.
void trace_bridge(const char *line) {
    if (debug_level >= 4)
        ErrorF("%s", line);
}

// Says why there is no bridge, once until the reason changes: a device is
// switched on again every second while its port is gone.
void report_bridge(bool opened) {
    static std::string said;
    if (opened) {
        said.clear();
        if (debug_level >= 2)
            ErrorF("TOPOS: mbex bridge open.\n");
        return;
    }
    const std::string why = tovan::dori_failure();
    if (why == said)
        return;
    said = why;
    ErrorF("TOPOS: no button-mode bridge, every touch presses the left button: %s\n", why.c_str());
}

void close_device_port(LocalDevicePtr local) {
    close_port(local->fd);
    local->fd = -1;
}

// Waits for the reply to a command until the deadline: 1 with the reply, 0
// on time-out, -1 when the port failed. A finger on the panel sends reports
// meanwhile, and a line may carry stray bytes: both are skipped (report
// bytes after the header have bit 7 clear, so none looks like a reply
// header). The byte after a reply header is its code, whatever its bit 7.
// Reads a byte at a time, so never past the reply.
int wait_reply(int fd, Clock::time_point deadline, type1::Packet &reply) {
    bool header_seen = false;
    bool traced = false;
    while (Clock::now() < deadline) {
        const int ready = wait_readable(fd, deadline);
        if (ready <= 0)
            return ready;
        if (debug_level >= 4 && !std::exchange(traced, true))
            ErrorF("Entering xf86FTGetPacket\n");
        std::uint8_t byte = 0;
        const ssize_t n = read_port(fd, std::span(&byte, 1));
        if (n < 0)
            return -1;
        if (n == 0)
            continue;
        if (header_seen) {
            reply.bytes[1] = byte;
            reply.size = 2;
            return 1;
        }
        if ((byte & type1::kHeaderBit) != 0 && (byte & type1::kReplyMask) != 0) {
            reply.bytes[0] = byte;
            header_seen = true;
        }
    }
    return 0;
}

// 9600 baud, 8 data bits, no parity, receiver on, modem lines ignored, raw,
// VMIN 0 and VTIME 0: a read answers at once with what has arrived.
termios type1_line_settings() {
    termios t;
    std::memset(&t, 0, sizeof t);
    t.c_iflag = IGNPAR;
    t.c_cflag = B9600 | CS8 | CREAD | CLOCAL;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    return t;
}

int device_init(DeviceIntPtr dev, LocalDevicePtr local, TOPOSDeviceRec &rec) {
    if (debug_level >= 2)
        ErrorF("TOVAN POS touchscreen init...\n");

    if (rec.screen_no >= screenInfo.numScreens || rec.screen_no < 0)
        rec.screen_no = 0;
    if (const ScreenRec *screen = screenInfo.screens[rec.screen_no]) {
        rec.screen_width = screen->width;
        rec.screen_height = screen->height;
    }

    CARD8 map[] = {0, 1, 2, 3};
    if (!InitButtonClassDeviceStruct(dev, 3, map)) {
        ErrorF("Unable to allocate TOVAN POS touchscreen ButtonClassDeviceStructure\n");
        return 1;
    }
    if (!InitValuatorClassDeviceStruct(dev, 2, xf86GetMotionEvents, local->history_size,
                                       Absolute)) {
        ErrorF("Unable to allocate TOVAN POS touchscreen ValuatorClassDeviceStruct\n");
        return 1;
    }
    InitValuatorAxisStruct(dev, 0, rec.min_x, rec.max_x, kAxisResolution, 0, kAxisResolution);
    InitValuatorAxisStruct(dev, 1, rec.min_y, rec.max_y, kAxisResolution, 0, kAxisResolution);
    if (!InitFocusClassDeviceStruct(dev))
        ErrorF("Unable to allocate TOVAN POS touchscreen FocusClassDeviceStructure\n");
    xf86MotionHistoryAllocate(local);
    AssignTypeAndName(dev, local->atom, local->name);

    int result = 1;
    if (rec.panel_type == 0 || rec.panel_type == 1) {
        // A second init keeps the buffer of the first.
        if (rec.packet == nullptr)
            rec.packet = static_cast<std::uint8_t *>(Xalloc(kPacketBufferSize));
        if (rec.packet != nullptr) {
            reset_packet_state(rec);
            result = 0;
        }
    }
    if (debug_level >= 2)
        ErrorF("Done.\n");
    return result;
}

// Opens and sets up a type-1 panel: line settings, cold reset, detection
// interval. 0 on success; on failure the port is closed again.
int open_type1(LocalDevicePtr local, TOPOSDeviceRec &rec) {
    if (local->fd >= 0)
        return 1;  // already open: neither set up nor registered again
    if (!open_device_port(local, rec))
        return 1;
    if (debug_level >= 3)
        ErrorF("Try to see if the link is at the specified rate\n");

    const termios settings = type1_line_settings();
    tcflush(local->fd, TCIFLUSH);
    int result = tcsetattr(local->fd, TCSANOW, &settings);
    if (result != 0) {
        Error("Unable to configure TOVAN POS touchscreen port");
    } else {
        if (debug_level >= 3)
            ErrorF("Cold Reset\n");
        const std::uint8_t reset[] = {type1::kColdReset};
        result = xf86TOPOSSendControl(local, reset, 1);
    }
    if (result != 0) {
        ErrorF("Reset failed\n");
        close_device_port(local);
        return result;
    }
    if (debug_level >= 3)
        ErrorF("Setting detection inteval at %dms(%d)\n", rec.interval * 5, rec.interval);
    const std::uint8_t interval[] = {type1::kDetectionInterval,
                                     static_cast<std::uint8_t>(rec.interval & 0xFF)};
    xf86TOPOSSendControl(local, interval, 2);
    // What came after the last reply (the rest of a long reply, reports of
    // a finger already down) belongs to no report that the reader could
    // finish: it starts on a quiet line.
    tcflush(local->fd, TCIFLUSH);
    return 0;
}

int open_type0(LocalDevicePtr local, TOPOSDeviceRec &rec) {
    if (local->fd >= 0)
        return 0;  // already open: registered again as it is
    if (debug_level >= 2)
        ErrorF("TOPOS: touchscreen opening : %s\n", rec.port);
    if (!open_device_port(local, rec))
        return 1;
    if (debug_level >= 3)
        ErrorF("Try to see if the link is at the specified rate\n");
    return 0;
}

int device_on(DeviceIntPtr dev, LocalDevicePtr local, TOPOSDeviceRec &rec) {
    if (debug_level >= 2)
        ErrorF("TOPOS: touchscreen on...\n");
    if (rec.packet == nullptr && (rec.panel_type == 0 || rec.panel_type == 1)) {
        // Closed: nothing could read the port. Only an init brings the
        // device back.
        ErrorF("TOPOS: the device is closed; it must be initialised before it is switched on\n");
        return 1;
    }
    int result = 1;
    if (rec.panel_type == 0)
        result = open_type0(local, rec);
    else if (rec.panel_type == 1)
        result = open_type1(local, rec);

    if (result == 0) {
        // Bytes held from before the port was last closed belong to no
        // report of this session, and no touch is in progress.
        reset_packet_state(rec);
        rec.press_count = 0;
        rec.button = 1;
        AddEnabledDevice(local->fd);
        dev->pub.on = TRUE;
    }

    if (debug_level >= 2)
        ErrorF("TOPOS: begin mbex bridge.\n");
    // A device holds one use of the bridge from its first on to its close.
    if (rec.dori == nullptr) {
        tovan::dori_set_trace(trace_bridge);
        rec.dori = init_dori_bridge(0);
    }
    report_bridge(rec.dori != nullptr);
    if (debug_level >= 2)
        ErrorF("Done.\n");
    return result;
}

int device_off(DeviceIntPtr dev, LocalDevicePtr local, TOPOSDeviceRec &rec, bool closing) {
    if (debug_level >= 2)
        ErrorF(closing ? "TOPOS: touchscreen close...\n" : "TOPOS: touchscreen off...\n");
    dev->pub.on = FALSE;
    if (local->fd >= 0)
        RemoveEnabledDevice(local->fd);
    release_held_button(local, rec);
    close_device_port(local);
    if (closing) {
        close_dori_bridge(rec.dori);
        rec.dori = nullptr;  // released: never to be used again
        // Close is the device's end: the buffer goes with it (an init
        // after it allocates a new one).
        Xfree(rec.packet);
        rec.packet = nullptr;
    }
    if (debug_level >= 2)
        ErrorF("Done\n");
    return Success;
}

}  // namespace

int xf86TOPOSControl(DeviceIntPtr dev, int mode) {
    auto *local = dev != nullptr ? static_cast<LocalDevicePtr>(dev->pub.devicePrivate) : nullptr;
    TOPOSDeviceRec *rec = record_of(local);
    if (rec == nullptr)
        return 1;
    switch (static_cast<unsigned>(mode)) {
        case DEVICE_INIT: return device_init(dev, local, *rec);
        case DEVICE_ON: return device_on(dev, local, *rec);
        case DEVICE_OFF: return device_off(dev, local, *rec, false);
        case DEVICE_CLOSE: return device_off(dev, local, *rec, true);
        default: ErrorF("Unsupported mode =%d\n", mode); return 1;
    }
}

int xf86TOPOSSendControl(LocalDevicePtr local, const std::uint8_t *control, int size) {
    if (debug_level >= 4)
        ErrorF("Entering xf86TOPOSSendControl\n");
    const TOPOSDeviceRec *rec = record_of(local);
    if (rec == nullptr || local->fd < 0 || control == nullptr || size <= 0 || rec->panel_type != 1)
        return 1;
    const int fd = local->fd;

    if (debug_level >= 4) {
        ErrorF("Entering xf86FTSendControl\n");
        ErrorF("Sending Packet: code %02x size %d.\n", control[0], size);
    }
    const std::uint8_t lead = type1::kCommandLead;
    tovan::retry_eintr([&] { return ::write(fd, &lead, 1); });
    seams.pause_us(kCommandPauseUs);
    const ssize_t written = tovan::retry_eintr([&] { return ::write(fd, control, size); });
    if (written != size) {
        if (debug_level >= 5)
            ErrorF("System error while sending to TouchPanel\n");
        return 1;
    }

    if (debug_level >= 4) {
        ErrorF("Entering xf86FTWaitAck\n");
        ErrorF("Entering xf86FTWaitReply fd=%d\n", fd);
        ErrorF("Entering xf86WaitForInput\n");
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(kReplyWaitMs);
    type1::Packet reply;
    const int ready = wait_reply(fd, deadline, reply);
    if (ready == 0) {
        if (debug_level >= 4)
            ErrorF("timeout\n");
        return 0;
    }
    if (ready < 0) {
        ErrorF("Read error %d\n", ready);
        return 1;
    }
    const std::uint8_t code = reply.bytes[1];
    if (type1::is_error_reply(code)) {
        if (debug_level >= 3)
            ErrorF("Touch Panel error\n");
    } else if (debug_level >= 4) {
        ErrorF("Return code: 0x%02x Error code: 0x%02x\n", reply.header(), code);
    }
    return 0;
}

}  // namespace topos
