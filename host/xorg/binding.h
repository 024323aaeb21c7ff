/*
 * The X.Org binding in two halves that never see each other's headers: the
 * glue (glue.c) speaks to X.Org through its own headers, and the host
 * (xorg_host.cpp) plays the X server's part for the driver through the
 * driver's host interface. This is all that passes between them.
 *
 * Ownership: the glue owns X.Org's records (the InputInfoRec, here a void *
 * the host only hands back); the host owns each TovanDevice from
 * tovan_device_new to tovan_device_free. Results: 0 for success, non-zero
 * for failure.
 */
#ifndef TOVAN_XORG_BINDING_H
#define TOVAN_XORG_BINDING_H

#ifdef __cplusplus
extern "C" {
#endif

#define TOVAN_BINDING __attribute__((visibility("default")))

typedef struct TovanDevice TovanDevice;

/* ---- the host half, called by the glue ---- */

/* A new panel device for X.Org's input record `pinfo`; NULL when memory
 * runs out. */
TOVAN_BINDING TovanDevice *tovan_device_new(void *pinfo);
TOVAN_BINDING void tovan_device_free(TovanDevice *device);

/* Configures the device from the Options of its InputDevice section (names
 * and values, in X.Org's order); `identifier` names it when no DeviceName
 * is given; `verbose` reports every value set. An Option whose value cannot
 * be used is logged and left out, and so are Options nobody takes; non-zero
 * when the driver cannot take the rest, which is logged too. */
TOVAN_BINDING int tovan_device_configure(TovanDevice *device, const char *identifier, int verbose,
                                         int count, const char *const *names,
                                         const char *const *values);

/* The configured device name, kept by the device. */
TOVAN_BINDING const char *tovan_device_name(const TovanDevice *device);

/* The screens X.Org has: width and height of each. */
TOVAN_BINDING void tovan_set_screens(int count, const int *widths, const int *heights);

/* The screen the panel maps onto, with its size: what the device's two
 * axes cover, so that X.Org lands on the converted pixel itself. */
TOVAN_BINDING int tovan_device_screen(const TovanDevice *device, int *width, int *height);

/* The driver's device control: 0 init, 1 on, 2 off, 3 close. Answers 0
 * for success, non-zero for failure, or, at on, TOVAN_PENDING: the
 * switch-on waits (tovan_glue_wait) and tovan_device_resume finishes it. */
#define TOVAN_PENDING 0x100
TOVAN_BINDING int tovan_device_control(TovanDevice *device, int mode);

/* The switch-on that waits, once the port became readable (`readable` 1) or
 * the time passed (0). Answers as tovan_device_control does at on. */
TOVAN_BINDING int tovan_device_resume(TovanDevice *device, int readable);

/* Reads what the panel sent (called on X.Org's input thread, or on its
 * main loop with Option "InputThread" "off"). Answers the milliseconds the
 * device is to rest before it is read again (its click), 0 for none. */
TOVAN_BINDING unsigned tovan_device_read(TovanDevice *device);

/* While quiet, the device logs nothing: its port is gone and tried again,
 * and the loss was logged once. */
TOVAN_BINDING void tovan_device_quiet(TovanDevice *device, int quiet);

/* Calibration in force: min x, max x, min y, max y; axes swapped (0/1). */
TOVAN_BINDING void tovan_device_calibration(const TovanDevice *device, int bounds[4], int *swap);
TOVAN_BINDING void tovan_device_set_calibration(TovanDevice *device, const int bounds[4], int swap);

/* The port the device reads, as configured. */
TOVAN_BINDING const char *tovan_device_port(const TovanDevice *device);

/* The group that may write the bridge file, or -1 to leave it alone. */
TOVAN_BINDING void tovan_set_bridge_group(long gid);

/* A new server generation begins, before its first device is made: what
 * the module keeps for all devices (the debug level, the bridge's group)
 * starts afresh, as the devices are configured again. */
TOVAN_BINDING void tovan_start_generation(void);

/* ---- the glue half, called by the host ---- */

/* A line (or part of one) for the server log; signal-safe on the input
 * thread. */
TOVAN_BINDING void tovan_glue_log(const char *text);
/* Events of the device at `pinfo`: a position in screen pixels, a button. */
TOVAN_BINDING void tovan_glue_post_motion(void *pinfo, int x, int y);
TOVAN_BINDING void tovan_glue_post_button(void *pinfo, int button, int down);
/* The device's switch-on waits up to `milliseconds` for its port `fd` to
 * become readable (with `fd` -1, for the time to pass); then the glue calls
 * tovan_device_resume. Off and close end the wait. */
TOVAN_BINDING void tovan_glue_wait(void *pinfo, int fd, unsigned long milliseconds);
/* The device's port joins or leaves X.Org's input loop. */
TOVAN_BINDING void tovan_glue_enable(void *pinfo, int fd);
TOVAN_BINDING void tovan_glue_disable(void *pinfo);
/* The device is read once `ms` from now, its port readable or not; a new
 * call replaces the one before. */
TOVAN_BINDING void tovan_glue_wake(void *pinfo, unsigned ms);

#ifdef __cplusplus
}
#endif

#endif
