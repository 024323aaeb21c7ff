/*
 * The glue half of the X.Org binding: the module X.Org loads as
 * tovanpos_drv.so, its input driver "tovanpos", and the device's life in
 * X.Org (classes, properties, the input thread, timers). The driver's logic
 * runs in the host half (xorg_host.cpp), reached through binding.h only.
 *
 * Threads: the panel is read on X.Org's input thread, as X.Org reads its
 * other input devices: a report is taken and its events are made there
 * even while the main thread is busy with a client, which then hands them
 * on between two of that client's requests. Option "InputThread" "off"
 * reads it on the main loop, where a report waits for the busy client's
 * time slice to end. Either way the read never blocks: the port is
 * non-blocking, and the click's pause rests the device (it leaves the loop
 * for the pause's length) instead of sleeping the thread. Nor does the
 * switch-on of a type-1 panel block the main thread: its pauses and its
 * waits for the panel's replies are timers and the port's readiness. The
 * log is written at once, on the input thread with X.Org's signal-safe
 * call. Timers run on the main thread.
 */
// X.Org's configuration comes before every other header: it makes Atom
// and the server's records the size X.Org has them.
// clang-format off
#include <xorg-server.h>
// clang-format on

#include <X11/Xatom.h>
#include <exevents.h>
#include <grp.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <xf86.h>
#include <xf86Module.h>
#include <xf86Xinput.h>
#include <xserver-properties.h>

#include "binding.h"

#define TOVAN_CALIBRATION_PROP "TOVAN POS Axis Calibration"
#define TOVAN_SWAP_PROP "TOVAN POS Swap Axes"
#define RETRY_MS 1000

typedef struct {
    TovanDevice *device;
    OsTimerPtr retry; /* tries the port again while it is gone */
    OsTimerPtr rest;  /* brings the device back after its click */
    OsTimerPtr wake;  /* reads the device when the driver asked for it */
    OsTimerPtr step;  /* ends a wait of the switch-on */
    int step_fd;      /* the port the switch-on waits for, -1 for none */
    Atom calibration; /* the device's properties */
    Atom swap;
    int threaded; /* read on X.Org's input thread, not its main loop */
    int enabled;  /* the port is in the loop that reads it */
    int down;     /* the port is gone; the retry timer runs */
} Panel;

/* The server generation whose state the module holds: X.Org frees its
 * timers and atoms when a generation ends (the last client left), and each
 * device of the next one is made anew. */
static unsigned long generation;

/* ---- called by the host half ---- */

/* Each text goes to the log at once: nothing is kept for later, so nothing
 * outlives the server generation that logged it. X.Org keeps the first
 * 1023 bytes of a message: a longer text goes in pieces, which the log
 * joins into its lines as they were (a message of X_NONE adds nothing). */
void tovan_glue_log(const char *text) {
    char piece[512];
    size_t left = strlen(text);
    while (left > 0) {
        const size_t len = left < sizeof piece ? left : sizeof piece - 1;
        memcpy(piece, text, len);
        piece[len] = '\0';
        if (in_input_thread())
            LogMessageVerbSigSafe(X_NONE, -1, "%s", piece);
        else
            LogMessageVerb(X_NONE, -1, "%s", piece);
        text += len;
        left -= len;
    }
}

void tovan_glue_post_motion(void *pinfo, int x, int y) {
    InputInfoPtr pInfo = pinfo;
    xf86PostMotionEvent(pInfo->dev, TRUE, 0, 2, x, y);
}

void tovan_glue_post_button(void *pinfo, int button, int down) {
    InputInfoPtr pInfo = pinfo;
    xf86PostButtonEvent(pInfo->dev, FALSE, button, down, 0, 0);
}

static CARD32 retry_port(OsTimerPtr timer, CARD32 now, void *arg);
static CARD32 wake_panel(OsTimerPtr timer, CARD32 now, void *arg);
static CARD32 step_time(OsTimerPtr timer, CARD32 now, void *arg);
static void step_ready(int fd, int ready, void *data);
static void read_panel(InputInfoPtr pInfo);

static void notify_panel(int fd, int ready, void *data) {
    (void)fd;
    (void)ready;
    input_lock();
    read_panel(data);
    input_unlock();
}

/* Puts the panel's port into the loop that reads it, or takes it out. */
static void listen_panel(InputInfoPtr pInfo) {
    Panel *panel = pInfo->private;
    if (panel->threaded)
        xf86AddEnabledDevice(pInfo);
    else
        SetNotifyFd(pInfo->fd, notify_panel, X_NOTIFY_READ, pInfo);
    panel->enabled = 1;
}

static void unlisten_panel(InputInfoPtr pInfo) {
    Panel *panel = pInfo->private;
    if (!panel->enabled)
        return;
    if (panel->threaded)
        xf86RemoveEnabledDevice(pInfo);
    else
        RemoveNotifyFd(pInfo->fd);
    panel->enabled = 0;
}

void tovan_glue_enable(void *pinfo, int fd) {
    InputInfoPtr pInfo = pinfo;
    pInfo->fd = fd;
    listen_panel(pInfo);
}

void tovan_glue_disable(void *pinfo) {
    InputInfoPtr pInfo = pinfo;
    unlisten_panel(pInfo);
    pInfo->fd = -1;
}

void tovan_glue_wake(void *pinfo, unsigned ms) {
    InputInfoPtr pInfo = pinfo;
    Panel *panel = pInfo->private;
    panel->wake = TimerSet(panel->wake, 0, ms, wake_panel, pInfo);
}

/* ---- a port that is gone ---- */

/* The port is tried again every second, without X being restarted; the
 * tries log nothing until one works (the loss was logged once). */
static void retry_later(InputInfoPtr pInfo) {
    Panel *panel = pInfo->private;
    if (!panel->down) {
        panel->down = 1;
        tovan_device_quiet(panel->device, 1);
    }
    panel->retry = TimerSet(panel->retry, 0, RETRY_MS, retry_port, pInfo);
}

static void stop_retrying(Panel *panel) {
    panel->down = 0;
    tovan_device_quiet(panel->device, 0);
}

/* ---- switching on ---- */

/* The switch-on ended: the panel is read, or its port is tried again every
 * second. */
static void switched_on(InputInfoPtr pInfo, int result) {
    Panel *panel = pInfo->private;
    if (result == 0 && panel->enabled) {
        if (panel->down) {
            stop_retrying(panel);
            xf86IDrvMsg(pInfo, X_INFO, "the panel is back\n");
        }
        return;
    }
    if (!panel->down)
        xf86IDrvMsg(pInfo, X_WARNING, "cannot switch the panel on; trying again every second\n");
    retry_later(pInfo);
}

/* A type-1 panel's switch-on waits for its pauses and the panel's replies
 * on X.Org's timers and the port's readiness, from the main loop: the
 * server goes on meanwhile. */
void tovan_glue_wait(void *pinfo, int fd, unsigned long milliseconds) {
    InputInfoPtr pInfo = pinfo;
    Panel *panel = pInfo->private;
    if (fd >= 0) {
        SetNotifyFd(fd, step_ready, X_NOTIFY_READ, pInfo);
        panel->step_fd = fd;
    }
    panel->step = TimerSet(panel->step, 0, milliseconds, step_time, pInfo);
}

static void end_wait(Panel *panel) {
    TimerCancel(panel->step);
    if (panel->step_fd >= 0)
        RemoveNotifyFd(panel->step_fd);
    panel->step_fd = -1;
}

static void resume_switch_on(InputInfoPtr pInfo, int readable) {
    Panel *panel = pInfo->private;
    end_wait(panel);
    input_lock();
    const int result = tovan_device_resume(panel->device, readable);
    input_unlock();
    if (result != TOVAN_PENDING)
        switched_on(pInfo, result);
}

static CARD32 step_time(OsTimerPtr timer, CARD32 now, void *arg) {
    (void)timer;
    (void)now;
    resume_switch_on(arg, 0);
    return 0;
}

static void step_ready(int fd, int ready, void *data) {
    (void)fd;
    (void)ready;
    resume_switch_on(data, 1);
}

static void switch_on(InputInfoPtr pInfo) {
    Panel *panel = pInfo->private;
    input_lock();
    const int result = tovan_device_control(panel->device, 1 /* on */);
    input_unlock();
    if (result != TOVAN_PENDING)
        switched_on(pInfo, result);
}

static CARD32 retry_port(OsTimerPtr timer, CARD32 now, void *arg) {
    InputInfoPtr pInfo = arg;
    Panel *panel = pInfo->private;
    (void)timer;
    (void)now;
    input_lock();
    tovan_device_control(panel->device, 2 /* off */);
    input_unlock();
    switch_on(pInfo);
    return 0;
}

/* ---- timers of reading ---- */

static CARD32 end_rest(OsTimerPtr timer, CARD32 now, void *arg) {
    InputInfoPtr pInfo = arg;
    Panel *panel = pInfo->private;
    (void)timer;
    (void)now;
    input_lock();
    if (pInfo->dev != NULL && pInfo->dev->public.on && !panel->enabled && pInfo->fd >= 0)
        listen_panel(pInfo);
    input_unlock();
    return 0;
}

static CARD32 wake_panel(OsTimerPtr timer, CARD32 now, void *arg) {
    InputInfoPtr pInfo = arg;
    Panel *panel = pInfo->private;
    (void)timer;
    (void)now;
    input_lock();
    if (panel->enabled)
        read_panel(pInfo);
    input_unlock();
    return 0;
}

/* ---- reading ---- */

/* One report a call, handed on as soon as it is taken: X.Org's loop wakes
 * the clients' side once this returns, and it polls the port again at once
 * while more reports wait (the poll is level-triggered). A look for more
 * here, as in a batch, would cost every lone touch a system call before it
 * is handed on. */
static void read_panel(InputInfoPtr pInfo) {
    Panel *panel = pInfo->private;
    const unsigned rest_ms = tovan_device_read(panel->device);
    if (!panel->enabled) {
        /* The driver gave the port up while reading it: it hung up or
         * failed. */
        retry_later(pInfo);
    } else if (rest_ms > 0) {
        unlisten_panel(pInfo);
        panel->rest = TimerSet(panel->rest, 0, rest_ms, end_rest, pInfo);
    }
}

/* ---- properties ---- */

static void publish_calibration(DeviceIntPtr dev, Panel *panel) {
    int bounds[4], swap = 0;
    tovan_device_calibration(panel->device, bounds, &swap);
    int32_t values[4] = {bounds[0], bounds[1], bounds[2], bounds[3]};
    uint8_t swapped = swap != 0;
    XIChangeDeviceProperty(dev, panel->calibration, XA_INTEGER, 32, PropModeReplace, 4, values,
                           FALSE);
    XIChangeDeviceProperty(dev, panel->swap, XA_INTEGER, 8, PropModeReplace, 1, &swapped, FALSE);
    XISetDevicePropertyDeletable(dev, panel->calibration, FALSE);
    XISetDevicePropertyDeletable(dev, panel->swap, FALSE);
}

/* The port, under the name other drivers give theirs: tovancal prints
 * the configuration of the panel it calibrated with it. */
static void publish_port(DeviceIntPtr dev, Panel *panel) {
    const char *port = tovan_device_port(panel->device);
    const Atom node = MakeAtom(XI_PROP_DEVICE_NODE, strlen(XI_PROP_DEVICE_NODE), TRUE);
    XIChangeDeviceProperty(dev, node, XA_STRING, 8, PropModeReplace, strlen(port), port, FALSE);
    XISetDevicePropertyDeletable(dev, node, FALSE);
}

static int set_property(DeviceIntPtr dev, Atom atom, XIPropertyValuePtr value, BOOL checkonly) {
    InputInfoPtr pInfo = dev->public.devicePrivate;
    Panel *panel = pInfo->private;
    int bounds[4], swap = 0;
    tovan_device_calibration(panel->device, bounds, &swap);
    if (atom == panel->calibration) {
        if (value->type != XA_INTEGER || value->format != 32 || value->size != 4)
            return BadMatch;
        const int32_t *v = value->data;
        if (v[0] == v[1] || v[2] == v[3])
            return BadValue; /* an empty range maps nowhere */
        for (int i = 0; i < 4; ++i)
            bounds[i] = v[i];
    } else if (atom == panel->swap) {
        if (value->type != XA_INTEGER || value->format != 8 || value->size != 1)
            return BadMatch;
        const uint8_t v = *(const uint8_t *)value->data;
        if (v > 1)
            return BadValue;
        swap = v;
    } else {
        return Success;
    }
    if (!checkonly) {
        input_lock();
        tovan_device_set_calibration(panel->device, bounds, swap);
        input_unlock();
    }
    return Success;
}

/* ---- device control ---- */

static void ignore_pointer_control(DeviceIntPtr dev, PtrCtrl *ctrl) {
    (void)dev;
    (void)ctrl;
}

static int init_device(DeviceIntPtr dev, InputInfoPtr pInfo, Panel *panel) {
    int widths[MAXSCREENS], heights[MAXSCREENS];
    for (int i = 0; i < screenInfo.numScreens; ++i) {
        widths[i] = screenInfo.screens[i]->width;
        heights[i] = screenInfo.screens[i]->height;
    }
    tovan_set_screens(screenInfo.numScreens, widths, heights);
    if (tovan_device_control(panel->device, 0 /* init */) != 0)
        return BadAlloc;

    /* The axes cover the panel's screen pixel for pixel: the driver
     * converts, X.Org only places. */
    int width = 0, height = 0;
    tovan_device_screen(panel->device, &width, &height);
    Atom buttons[3] = {XIGetKnownProperty(BTN_LABEL_PROP_BTN_LEFT),
                       XIGetKnownProperty(BTN_LABEL_PROP_BTN_MIDDLE),
                       XIGetKnownProperty(BTN_LABEL_PROP_BTN_RIGHT)};
    Atom axes[2] = {XIGetKnownProperty(AXIS_LABEL_PROP_ABS_X),
                    XIGetKnownProperty(AXIS_LABEL_PROP_ABS_Y)};
    CARD8 map[4] = {0, 1, 2, 3};
    if (!InitButtonClassDeviceStruct(dev, 3, buttons, map) ||
        !InitValuatorClassDeviceStruct(dev, 2, axes, GetMotionHistorySize(), Absolute) ||
        !InitPtrFeedbackClassDeviceStruct(dev, ignore_pointer_control))
        return BadAlloc;
    xf86InitValuatorAxisStruct(dev, 0, axes[0], 0, width - 1, 1, 0, 1, Absolute);
    xf86InitValuatorAxisStruct(dev, 1, axes[1], 0, height - 1, 1, 0, 1, Absolute);

    panel->calibration = MakeAtom(TOVAN_CALIBRATION_PROP, strlen(TOVAN_CALIBRATION_PROP), TRUE);
    panel->swap = MakeAtom(TOVAN_SWAP_PROP, strlen(TOVAN_SWAP_PROP), TRUE);
    publish_calibration(dev, panel);
    publish_port(dev, panel);
    XIRegisterPropertyHandler(dev, set_property, NULL, NULL);
    return Success;
}

static int control_device(DeviceIntPtr dev, int what) {
    InputInfoPtr pInfo = dev->public.devicePrivate;
    Panel *panel = pInfo->private;
    switch (what) {
        case DEVICE_INIT: return init_device(dev, pInfo, panel);
        case DEVICE_ON:
            /* A panel that is not there yet is waited for: the device is on,
             * and its port is tried every second. */
            dev->public.on = TRUE;
            switch_on(pInfo);
            return Success;
        case DEVICE_OFF:
            TimerCancel(panel->retry);
            TimerCancel(panel->rest);
            TimerCancel(panel->wake);
            end_wait(panel);
            stop_retrying(panel);
            tovan_device_control(panel->device, 2);
            dev->public.on = FALSE;
            return Success;
        case DEVICE_CLOSE:
            end_wait(panel);
            TimerFree(panel->retry);
            TimerFree(panel->rest);
            TimerFree(panel->wake);
            TimerFree(panel->step);
            panel->retry = panel->rest = panel->wake = panel->step = NULL;
            stop_retrying(panel);
            tovan_device_control(panel->device, 3);
            dev->public.on = FALSE;
            return Success;
        default: return BadValue;
    }
}

/* ---- the input driver ---- */

static void free_panel(InputInfoPtr pInfo) {
    Panel *panel = pInfo->private;
    if (panel == NULL)
        return;
    tovan_device_free(panel->device);
    free(panel);
    pInfo->private = NULL;
}

/* The Option naming the group whose members may store choices in the
 * bridge (the selector runs as the session's user, X.Org as root). */
static int set_bridge_group(InputInfoPtr pInfo) {
    char *group = xf86SetStrOption(pInfo->options, "BridgeGroup", NULL);
    if (group == NULL)
        return Success;
    const struct group *g = getgrnam(group);
    if (g == NULL) {
        xf86IDrvMsg(pInfo, X_ERROR, "BridgeGroup \"%s\": no such group\n", group);
        free(group);
        return BadValue;
    }
    tovan_set_bridge_group(g->gr_gid);
    free(group);
    return Success;
}

static int preinit(InputDriverPtr drv, InputInfoPtr pInfo, int flags) {
    (void)drv;
    (void)flags;
    if (generation != serverGeneration) {
        generation = serverGeneration;
        tovan_start_generation();
    }
    Panel *panel = calloc(1, sizeof *panel);
    if (panel == NULL)
        return BadAlloc;
    pInfo->private = panel;
    panel->step_fd = -1;
    panel->device = tovan_device_new(pInfo);
    if (panel->device == NULL) {
        free_panel(pInfo);
        return BadAlloc;
    }

    int count = 0;
    for (XF86OptionPtr o = pInfo->options; o != NULL; o = xf86NextOption(o))
        ++count;
    const char **names = calloc(count + 1, sizeof *names);
    const char **values = calloc(count + 1, sizeof *values);
    int i = 0;
    for (XF86OptionPtr o = pInfo->options; o != NULL && names && values; o = xf86NextOption(o)) {
        names[i] = xf86OptionName(o);
        values[i] = xf86OptionValue(o);
        ++i;
    }
    const int failed = names == NULL || values == NULL ||
                       tovan_device_configure(panel->device, pInfo->name, xf86GetVerbosity() > 0,
                                              count, names, values) != 0;
    free(names);
    free(values);
    if (failed || set_bridge_group(pInfo) != Success) {
        xf86IDrvMsg(pInfo, X_ERROR, "the configuration cannot be used; no device\n");
        free_panel(pInfo);
        return BadValue;
    }

    panel->threaded = xf86SetBoolOption(pInfo->options, "InputThread", TRUE);
    xf86IDrvMsg(pInfo, X_CONFIG, "the panel is read on X.Org's %s\n",
                panel->threaded ? "input thread" : "main loop");

    /* Listed under its DeviceName. */
    char *name = strdup(tovan_device_name(panel->device));
    if (name != NULL) {
        free(pInfo->name);
        pInfo->name = name;
    }
    pInfo->type_name = XI_TOUCHSCREEN;
    pInfo->device_control = control_device;
    pInfo->read_input = read_panel;
    pInfo->switch_mode = NULL;
    pInfo->fd = -1;
    return Success;
}

static void uninit(InputDriverPtr drv, InputInfoPtr pInfo, int flags) {
    (void)drv;
    free_panel(pInfo);
    xf86DeleteInput(pInfo, flags);
}

static InputDriverRec tovanpos_driver = {
    .driverVersion = 1,
    .driverName = "tovanpos",
    .PreInit = preinit,
    .UnInit = uninit,
};

static void *setup(void *module, void *options, int *errmaj, int *errmin) {
    (void)options;
    (void)errmaj;
    (void)errmin;
    xf86AddInputDriver(&tovanpos_driver, module, 0);
    return module;
}

static XF86ModuleVersionInfo version_info = {
    .modname = "tovanpos",
    .vendor = "tovan",
    ._modinfo1_ = MODINFOSTRING1,
    ._modinfo2_ = MODINFOSTRING2,
    .xf86version = XORG_VERSION_CURRENT,
    .majorversion = TOVAN_VERSION_MAJOR,
    .minorversion = TOVAN_VERSION_MINOR,
    .patchlevel = TOVAN_VERSION_PATCH,
    .abiclass = ABI_CLASS_XINPUT,
    .abiversion = ABI_XINPUT_VERSION,
    .moduleclass = MOD_CLASS_XINPUT,
};

_X_EXPORT XF86ModuleData tovanposModuleData = {&version_info, setup, NULL};
