/*
 * tovancal's on-screen mode, a module of its own (tovancal-screen.so) that
 * tovancal loads only for --screen: the console mode maps no toolkit. A
 * plain C boundary: records in, records out, nothing thrown across it.
 */
#ifndef TOVAN_SCREEN_MODE_H
#define TOVAN_SCREEN_MODE_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    const char *display; /* the X display (--display), NULL for the environment's */
    const char *device;  /* the panel's device name (--device), NULL for the only one */
    const char *socket;  /* tovanposd's channel (--socket), NULL for its usual places */
} TovancalScreenRequest;

typedef struct {
    int min_x, max_x, min_y, max_y, swap_xy; /* the calibration now in force */
    char name[256];                          /* the panel's device name */
    char port[1024];                         /* its port */
    char host[64];                           /* who runs it: "the X.Org driver", "tovanposd" */
    double seconds;                          /* from the window's appearance to the result */
} TovancalScreenResult;

/* Shows the targets, measures them and applies the result. Answers 0 when
 * the calibration is applied and in `result`; 1 when it was cancelled
 * (Escape, 30 s without a touch) or failed, said on standard error, with
 * the previous calibration left in force. */
typedef int (*TovancalScreenProc)(const TovancalScreenRequest *request,
                                  TovancalScreenResult *result);
#define TOVANCAL_SCREEN_ENTRY "tovancal_screen"

#ifdef __cplusplus
}
#endif

#endif
