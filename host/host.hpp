// The host side of the driver's host interface, for the programs that host
// the driver (tovanposd, the X.Org binding, the tests). The host functions
// of xf86host.h are written once, in host_functions.cpp: each takes its
// arguments apart (a format, valuators) and hands the call to the program's
// host, an implementation of this class. The driver never sees it.
#pragma once

#include <span>
#include <string>

#include "xf86host.h"

namespace tovan {

class Host {
public:
    // Memory for the driver (Xalloc, Xfree); nullptr when there is none.
    virtual void *alloc(unsigned long size);
    virtual void free(void *ptr);

    // A text for the log, formatted (ErrorF).
    virtual void log(const std::string &text) = 0;
    // A failed system call (Error): the text, and the errno it left. By
    // default the log gets the text and the system's message for it.
    virtual void error(const char *text, int errnum);

    // The configuration reader: the next token (xf86GetToken); an error
    // (xf86ConfigError) and an error it cannot recover from (FatalError,
    // formatted). A host may end there or return.
    virtual int next_token(const SymTabRec *table) = 0;
    virtual void config_error(const char *msg) = 0;
    virtual void fatal(const std::string &text) = 0;
    virtual void add_assoc(DeviceAssocPtr assoc) = 0;

    // The device classes. A host that builds none of its own (its server
    // behind it has them) answers TRUE and ignores them, as by default.
    virtual Bool button_class(DeviceIntPtr dev, int num_buttons, CARD8 *map);
    virtual Bool valuator_class(DeviceIntPtr dev, int num_axes, MotionEventsProc motion,
                                int num_motion_events, int mode);
    virtual void axis(DeviceIntPtr dev, int axis, int min_value, int max_value, int resolution,
                      int min_res, int max_res);
    virtual Bool focus_class(DeviceIntPtr dev);
    virtual void motion_history(LocalDevicePtr local);
    virtual void type_and_name(DeviceIntPtr dev, Atom type, const char *name);
    // xf86AlwaysCore, after it set the local device's flag.
    virtual void always_core(LocalDevicePtr local, Bool always);

    // The descriptors the host reads (AddEnabledDevice, RemoveEnabledDevice).
    virtual void enable(int fd) = 0;
    virtual void disable(int fd) = 0;
    // xf86WaitForDevice; by default the driver waits in place.
    virtual Bool wait_for_device(LocalDevicePtr local, int fd, unsigned long milliseconds,
                                 ResumeProc resume);
    // xf86InputRest, xf86InputWakeUp, xf86XInputSetScreen.
    virtual void rest(LocalDevicePtr local, unsigned long microseconds) = 0;
    virtual void wake_up(LocalDevicePtr local, unsigned long microseconds) = 0;
    virtual void set_screen(LocalDevicePtr local, int screen_number, int x, int y);

    // Events, with the values of their valuators (the first 6 of
    // `num_valuators`; the driver's devices have 2).
    virtual void motion(DeviceIntPtr dev, int is_absolute, int first_valuator, int num_valuators,
                        std::span<const int> valuators) = 0;
    virtual void button(DeviceIntPtr dev, int is_absolute, int button, int is_down,
                        int first_valuator, int num_valuators, std::span<const int> valuators) = 0;

protected:
    ~Host() = default;
};

// The host of this program, which each host program defines.
Host &host();

}  // namespace tovan
