// Device control (init, on, off, close) and the commands of a type-1 panel.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <variant>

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

// ---- the switch-on of a type-1 panel ----

using type1::Step;

int resume_switch_on(LocalDevicePtr local, Bool readable);

std::uint32_t load_ms(const std::array<std::uint8_t, 4> &bytes) {
    std::uint32_t ms = 0;
    std::memcpy(&ms, bytes.data(), sizeof ms);
    return ms;
}

// The switch-on's port gives up: the panel is not set up, and its port is
// closed again.
int reset_failed(LocalDevicePtr local, TOPOSDeviceRec &rec, int result) {
    ErrorF("Reset failed\n");
    close_device_port(local);
    reset_packet_state(rec);
    return result;
}

// The traces of a command as it begins.
void trace_command(const Step &step, const TOPOSDeviceRec &rec) {
    if (debug_level >= 3) {
        if (step.command == type1::Command::ColdReset)
            ErrorF("Cold Reset\n");
        else
            ErrorF("Setting detection inteval at %dms(%d)\n", rec.interval * 5, rec.interval);
    }
    if (debug_level >= 4) {
        ErrorF("Entering xf86TOPOSSendControl\n");
        ErrorF("Entering xf86FTSendControl\n");
        ErrorF("Sending Packet: code %02x size %d.\n", step.bytes[0], step.size);
    }
}

void trace_reply(const type1::Reply &reply) {
    if (type1::is_error_reply(reply.code)) {
        if (debug_level >= 3)
            ErrorF("Touch Panel error\n");
    } else if (debug_level >= 4) {
        ErrorF("Return code: 0x%02x Error code: 0x%02x\n", reply.header, reply.code);
    }
}

// Reads what came during a reply's wait, a byte at a time (never past the
// reply: what follows it is the next command's). Answers true when the
// reply came, false when nothing more is there; -1 when the port failed.
int read_reply(int fd, Switching &s) {
    if (debug_level >= 4 && !std::exchange(s.read, true))
        ErrorF("Entering xf86FTGetPacket\n");
    for (;;) {
        std::uint8_t byte = 0;
        const ssize_t n = read_port(fd, std::span(&byte, 1));
        if (n <= 0)
            return n < 0 ? -1 : 0;
        if (const auto reply = s.scanner.push(byte)) {
            trace_reply(*reply);
            return 1;
        }
    }
}

// How a step of the switch-on went.
enum class Went { Done, Failed, Waits };

std::int32_t time_left(const Switching &s) {
    return static_cast<std::int32_t>(load_ms(s.until_ms) - seams.now_ms());
}

Went write_lead(int fd, const Step &step, const TOPOSDeviceRec &rec) {
    trace_command(step, rec);
    const std::uint8_t lead = type1::kCommandLead;
    tovan::retry_eintr([&] { return ::write(fd, &lead, 1); });  // its outcome counts for nothing
    return Went::Done;
}

Went send_command(int fd, const Step &step) {
    if (tovan::retry_eintr([&] { return ::write(fd, step.bytes.data(), step.size); }) == step.size)
        return Went::Done;
    if (debug_level >= 5)
        ErrorF("System error while sending to TouchPanel\n");
    return Went::Failed;
}

// A pause, or the wait for a reply: over once its time has passed or the
// reply came. `readable`: the port became readable since the step last
// waited.
Went wait_step(int fd, const Step &step, Switching &s, bool readable) {
    const bool reply = step.kind == Step::Kind::Reply;
    if (!s.waiting) {
        if (reply && debug_level >= 4) {
            ErrorF("Entering xf86FTWaitAck\n");
            ErrorF("Entering xf86FTWaitReply fd=%d\n", fd);
            ErrorF("Entering xf86WaitForInput\n");
        }
        // One millisecond more than asked: the clock may be anywhere in
        // its current millisecond.
        const std::uint32_t until = seams.now_ms() + step.ms + 1;
        std::memcpy(s.until_ms.data(), &until, sizeof until);
        s.waiting = true;
        s.read = false;
        s.scanner = {};
    }
    if (reply && readable) {
        const int got = read_reply(fd, s);
        if (got < 0) {
            ErrorF("Read error %d\n", got);
            return Went::Failed;
        }
        if (got > 0)
            return Went::Done;
    }
    if (time_left(s) > 0)
        return Went::Waits;
    if (reply && debug_level >= 4)
        ErrorF("timeout\n");
    return Went::Done;
}

// Carries the switch-on's steps out from where it stands, until one must
// wait for the host or the last is done. `readable`: the wait that ended
// found the port readable. Answers 0 when the panel is set up, the failure
// when its cold reset failed (the port closed again), or Pending while the
// host keeps the time.
int run_switch_on(LocalDevicePtr local, TOPOSDeviceRec &rec, bool readable) {
    const auto steps = type1::switch_on_steps(static_cast<std::uint8_t>(rec.interval & 0xFF));
    const int fd = local->fd;
    for (;;) {
        auto *s = std::get_if<Switching>(&packet_state(rec).framer);
        if (s == nullptr)
            return 1;  // switched off meanwhile
        if (s->step == steps.size())
            break;
        const Step &step = steps[s->step];
        const Went went = step.kind == Step::Kind::Lead   ? write_lead(fd, step, rec)
                          : step.kind == Step::Kind::Send ? send_command(fd, step)
                                                          : wait_step(fd, step, *s, readable);
        if (went == Went::Waits) {
            // The host keeps the time where it can; else it passes here,
            // the whole of it whatever signals come. A wait that fails
            // counts as readable: the read finds the failure.
            const int wait_fd = step.kind == Step::Kind::Reply ? fd : -1;
            const std::int32_t left = time_left(*s);
            if (xf86WaitForDevice(local, wait_fd, static_cast<unsigned long>(left),
                                  resume_switch_on))
                return Pending;
            readable = wait_readable(wait_fd, Clock::now() + std::chrono::milliseconds(left)) != 0;
            continue;
        }
        readable = false;
        s->waiting = false;
        ++s->step;
        if (went == Went::Failed) {
            if (type1::must_succeed(step.command))
                return reset_failed(local, rec, 1);
            while (s->step < steps.size() && steps[s->step].command == step.command)
                ++s->step;  // on to the next command
        }
    }
    // What came after the last reply (the rest of a long reply, reports of
    // a finger already down) belongs to no report that the reader could
    // finish: it starts on a quiet line.
    tcflush(fd, TCIFLUSH);
    return 0;
}

// Opens and sets up a type-1 panel: line settings, then the switch-on's
// commands. 0 on success; on failure the port is closed again.
int open_type1(LocalDevicePtr local, TOPOSDeviceRec &rec) {
    if (local->fd >= 0)
        return 1;  // already open: neither set up nor registered again
    if (!open_device_port(local, rec))
        return 1;
    if (debug_level >= 3)
        ErrorF("Try to see if the link is at the specified rate\n");

    const termios settings = type1_line_settings();
    tcflush(local->fd, TCIFLUSH);
    const int result = tcsetattr(local->fd, TCSANOW, &settings);
    if (result != 0) {
        Error("Unable to configure TOVAN POS touchscreen port");
        return reset_failed(local, rec, result);
    }
    packet_state(rec).framer.emplace<Switching>();
    return run_switch_on(local, rec, false);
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

// The end of an on, once its port is set up or has failed: the port joins
// the input loop, and the bridge opens whatever the result.
int finish_on(DeviceIntPtr dev, LocalDevicePtr local, TOPOSDeviceRec &rec, int result) {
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

int resume_switch_on(LocalDevicePtr local, Bool readable) {
    TOPOSDeviceRec *rec = record_of(local);
    if (rec == nullptr || rec->packet == nullptr || local->dev == nullptr ||
        !std::holds_alternative<Switching>(packet_state(*rec).framer))
        return 1;  // switched off meanwhile
    const int result = run_switch_on(local, *rec, readable != FALSE);
    return result == Pending ? Pending : finish_on(local->dev, local, *rec, result);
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
    return result == Pending ? Pending : finish_on(dev, local, rec, result);
}

int device_off(DeviceIntPtr dev, LocalDevicePtr local, TOPOSDeviceRec &rec, bool closing) {
    if (debug_level >= 2)
        ErrorF(closing ? "TOPOS: touchscreen close...\n" : "TOPOS: touchscreen off...\n");
    dev->pub.on = FALSE;
    if (local->fd >= 0)
        RemoveEnabledDevice(local->fd);
    release_held_button(local, rec);
    close_device_port(local);
    if (rec.packet != nullptr)
        reset_packet_state(rec);  // ends a switch-on that waits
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

}  // namespace topos
