/*
 * The host interface of the tovanpos input driver module.
 *
 * This is everything the driver needs of the X server that loads it: the
 * records the server hands over, the callbacks the driver fills in, and the
 * functions the driver calls back. It is a plain C interface: records,
 * tables of callbacks, 0/non-zero results, nothing thrown across it.
 *
 * A host (our tovanposd, the recording test host, an X.Org binding) defines
 * every function and object declared `extern` below; the module resolves
 * them from the host when it is loaded. The driver includes nothing else of
 * its host.
 */
#ifndef TOVAN_XF86HOST_H
#define TOVAN_XF86HOST_H

#ifdef __cplusplus
extern "C" {
#endif

typedef int Bool;
#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif
typedef unsigned char CARD8;
typedef unsigned long Atom;

/* Device-control modes handed to a device's control callback. */
enum { DEVICE_INIT = 0, DEVICE_ON = 1, DEVICE_OFF = 2, DEVICE_CLOSE = 3 };
/* Results of the control callback: Success, a failure (any other value),
 * or, at DEVICE_ON, Pending: the switch-on waits, and its host finishes it
 * (see xf86WaitForDevice). */
enum { Success = 0, Pending = 0x100 };
/* Valuator modes. */
enum { Relative = 0, Absolute = 1 };

/* Token codes of xf86GetToken that are not keywords of a table. */
enum { EOF_TOKEN = -1, NUMBER = 10000, STRING = 10001, ENDSUBSECTION = 10005 };

/* One keyword of a keyword table: the token number xf86GetToken returns for
 * the word, and the word in lower case. A table ends with {-1, ""}. */
typedef struct {
    int token;
    const char *name;
} SymTabRec, *SymTabPtr;

/* The value of the last token read: the integer of a number token, the text
 * of a string token. The text belongs to the host and lives until the next
 * token is read. */
typedef struct {
    int num;
    char *str;
} LexRec, *LexPtr;

struct _LocalDeviceRec;
typedef struct _LocalDeviceRec *LocalDevicePtr;

/* The part of the server's device that is public to drivers. */
typedef struct {
    void *devicePrivate; /* the LocalDevicePtr of this device */
    Bool on;             /* set by the control callback at on, cleared at off */
} DeviceRec, *DevicePtr;

/* The server's input device. `host` is the host's own; drivers never touch
 * it. */
typedef struct _DeviceIntRec {
    DeviceRec pub;
    void *host;
} DeviceIntRec, *DeviceIntPtr;

typedef int (*DeviceProc)(DeviceIntPtr dev, int mode);
typedef int (*ConfigProc)(LocalDevicePtr *array, int index, int size, LexPtr val);
typedef void (*ReadInputProc)(LocalDevicePtr local);
typedef Bool (*ConversionProc)(LocalDevicePtr local, int first, int num, int v0, int v1, int v2,
                               int v3, int v4, int v5, int *x, int *y);
typedef int (*MotionEventsProc)(DeviceIntPtr dev, void *buff, unsigned long start,
                                unsigned long stop, void *screen);
/* The rest of a device's switch-on after a wait (see xf86WaitForDevice):
 * `readable` is TRUE when the port became readable, FALSE when the time
 * passed. Answers as the control callback at DEVICE_ON does. */
typedef int (*ResumeProc)(LocalDevicePtr local, Bool readable);

/* The server's per-device input record. The driver's allocation function
 * sets the slots from `name` to `always_core`; `host` is the host's own. */
typedef struct _LocalDeviceRec {
    char *name;
    int flags;
    ConfigProc device_config;
    DeviceProc device_control;
    ReadInputProc read_input;
    void *control_proc;
    void *close_proc;
    void *switch_mode;
    ConversionProc conversion_proc;
    int fd;
    Atom atom;
    DeviceIntPtr dev;
    void *private_data;
    int history_size;
    const char *type_name;
    void *motion_history; /* the host's, filled by xf86MotionHistoryAllocate */
    Bool always_core;     /* cleared at allocation, set by xf86AlwaysCore */
    void *host;
} LocalDeviceRec;

/* What the server knows of its screens. */
typedef struct {
    short width;
    short height;
} ScreenRec, *ScreenPtr;

#define MAXSCREENS 16
typedef struct {
    int numScreens;
    ScreenPtr screens[MAXSCREENS];
} ScreenInfo;

/* A device association: the subsection name of XF86Config and the function
 * that allocates a local device for it. */
typedef struct {
    const char *config_section_name;
    LocalDevicePtr (*device_allocate)(void);
} DeviceAssocRec, *DeviceAssocPtr;

/* ---- Provided by the host ---- */

/* Memory; Xalloc answers NULL when it cannot allocate. */
void *Xalloc(unsigned long size);
void Xfree(void *ptr);

/* The server log, printf style. */
void ErrorF(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* Logs a failed system call: the text, then the message for errno. */
void Error(const char *str);

/* The configuration reader. xf86GetToken reads the next token, matching
 * words against `tab` (or against nothing when `tab` is NULL), and leaves its
 * value in the record handed to the configuration callback. */
int xf86GetToken(const SymTabRec *tab);
/* Reports a configuration error. A server does not return from it; a host
 * may. */
void xf86ConfigError(const char *msg);
/* Reports an error the configuration cannot recover from. A server does not
 * return from it; a host may. */
void FatalError(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
extern int xf86Verbose;
int xf86AlwaysCore(LocalDevicePtr local, Bool always);
void xf86AddDeviceAssoc(DeviceAssocPtr assoc);

extern ScreenInfo screenInfo;

/* Device classes. The three Init*ClassDeviceStruct report failure by FALSE. */
Bool InitButtonClassDeviceStruct(DeviceIntPtr dev, int num_buttons, CARD8 *map);
Bool InitValuatorClassDeviceStruct(DeviceIntPtr dev, int num_axes, MotionEventsProc motion,
                                   int num_motion_events, int mode);
void InitValuatorAxisStruct(DeviceIntPtr dev, int axis, int min_value, int max_value,
                            int resolution, int min_res, int max_res);
Bool InitFocusClassDeviceStruct(DeviceIntPtr dev);
int xf86GetMotionEvents(DeviceIntPtr dev, void *buff, unsigned long start, unsigned long stop,
                        void *screen);
void xf86MotionHistoryAllocate(LocalDevicePtr local);
void AssignTypeAndName(DeviceIntPtr dev, Atom type, const char *name);

/* The descriptors the server watches; it calls the device's read_input
 * whenever one of them is readable. */
void AddEnabledDevice(int fd);
void RemoveEnabledDevice(int fd);

/* A device's switch-on waits up to `milliseconds` for its port `fd` to
 * become readable (with `fd` -1, for the time to pass). A host whose thread
 * must not be held answers TRUE: from its own loop, once the port is
 * readable or the time has passed, it calls `resume`, which answers Pending
 * while the switch-on waits again; until then the device's control
 * callback answers Pending. A host that lets the driver wait in place
 * answers FALSE. DEVICE_OFF and DEVICE_CLOSE end a switch-on that waits:
 * its resume is not called after them. */
Bool xf86WaitForDevice(LocalDevicePtr local, int fd, unsigned long milliseconds, ResumeProc resume);

/* Asks the server not to read the device for `microseconds` (the click's
 * pause), while everything else goes on. */
void xf86InputRest(LocalDevicePtr local, unsigned long microseconds);

/* Asks the server to call the device's read_input once `microseconds` from
 * now, whether its descriptor is readable then or not: the driver looks
 * again at a line that went quiet in the middle of a report. A new request
 * replaces the one before. */
void xf86InputWakeUp(LocalDevicePtr local, unsigned long microseconds);

/* Tells the server which screen a position that the conversion callback
 * has just made lies on; called by the callback after it set x and y. */
void xf86XInputSetScreen(LocalDevicePtr local, int screen_number, int x, int y);

/* Events. Valuator values follow as int arguments. */
void xf86PostMotionEvent(DeviceIntPtr dev, int is_absolute, int first_valuator, int num_valuators,
                         ...);
void xf86PostButtonEvent(DeviceIntPtr dev, int is_absolute, int button, int is_down,
                         int first_valuator, int num_valuators, ...);

/* ---- Provided by the module ---- */

/* The module entry: registers the "tovanpos" device association; answers 1
 * when `server_version` is the one the module was built for, else 0. */
int init_module(unsigned long server_version);

/* The calibration a device maps with: bounds min x, max x, min y, max y,
 * and whether the raw axes are swapped; with the port it reads, as
 * configured (the module's own text). A host that calibrates live reads and
 * sets it here. Both answer 0, or non-zero when `local` is no device of the
 * module; the setter also for an empty range, which maps nowhere, and then
 * changes nothing. */
int xf86TOPOSGetCalibration(LocalDevicePtr local, int bounds[4], int *swap, const char **port);
int xf86TOPOSSetCalibration(LocalDevicePtr local, const int bounds[4], int swap);

#ifdef __cplusplus
}
#endif

#endif
