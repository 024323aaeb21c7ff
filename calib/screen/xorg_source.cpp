// The X.Org driver as a source: the panel's device properties hold its
// calibration. While the tool measures, the calibration is the panel's
// whole raw range, unswapped, so that every touch lands on the screen and
// the driver's position of it (a pixel of the driver's screen, as XInput 2
// raw events carry it, before X.Org's own transformation) gives back the
// raw position.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "source.hpp"

namespace tovan::calib {

namespace {

constexpr const char *kCalibrationProp = "TOVAN POS Axis Calibration";
constexpr const char *kSwapProp = "TOVAN POS Swap Axes";
constexpr const char *kMatrixProp = "Coordinate Transformation Matrix";
constexpr const char *kNodeProp = "Device Node";

// The last error X sent back, for the calls that check it.
int last_error = Success;
// Records the code of an error X reports, in place of Xlib's default handler, which would end the
// program; set() clears last_error before its changes and reads it after XSync.
int remember_error(Display *, XErrorEvent *event) {
    last_error = event->error_code;
    return 0;
}

class XorgSource final : public Source {
public:
    // Gives the panel back its calibration from before open(), but only while the measuring range
    // is still set (see restore), and then drops the connection.
    ~XorgSource() override {
        restore();
        if (display_ != nullptr)
            XCloseDisplay(display_);
    }

    // Finds the panel; false with why when there is none to take.
    bool open(const char *name, const char *device, std::string &why);

    // The X connection's socket, so the caller can wait on it before calling read().
    int fd() const override { return ConnectionNumber(display_); }
    bool read(std::vector<RawPoint> &lifts, std::string &why) override;
    bool apply(const Calibration &calibration, std::string &why) override;
    void restore() override;
    const Panel &panel() const override { return panel_; }
    const char *host() const override { return "the X.Org driver"; }

private:
    // With only_if_exists False, a name the server has not seen yet is created rather than
    // answered with None.
    Atom atom(const char *name) const { return XInternAtom(display_, name, False); }
    bool has_property(int device, Atom property) const;
    bool set(const Calibration &calibration);
    std::vector<unsigned char> get(Atom property, Atom type, int format, int count) const;

    Display *display_ = nullptr;
    int opcode_ = 0;
    int device_ = -1;
    Panel panel_;
    Calibration before_;
    bool changed_ = false;
    // Filled in open() from the valuators: axis 0 sets width_, any other axis sets height_.
    int width_ = 0, height_ = 0;  // the driver's screen: its axes' ranges
    // Raw motion can carry only one axis, so the other keeps its last value until a release uses
    // both.
    double last_[2] = {0, 0};     // the driver's last position
};

bool XorgSource::has_property(int device, Atom property) const {
    int count = 0;
    Atom *atoms = XIListProperties(display_, device, &count);
    bool found = false;
    for (int i = 0; i < count; ++i)
        found |= atoms[i] == property;
    XFree(atoms);
    return found;
}

// The property's items, or nothing when it has not this type and size.
std::vector<unsigned char> XorgSource::get(Atom property, Atom type, int format, int count) const {
    // got_type, got_format and items must all match the request, or the vector stays empty;
    // callers treat empty as failure.
    Atom got_type = None;
    int got_format = 0;
    unsigned long items = 0, after = 0;
    unsigned char *data = nullptr;
    std::vector<unsigned char> out;
    if (XIGetProperty(display_, device_, property, 0, count, False, type, &got_type, &got_format,
                      &items, &after, &data) == Success &&
        data != nullptr && got_type == type && got_format == format &&
        items == static_cast<unsigned long>(count))
        out.assign(data, data + items * (format / 8));
    if (data != nullptr)
        XFree(data);
    return out;
}

bool XorgSource::open(const char *name, const char *device, std::string &why) {
    display_ = XOpenDisplay(name);
    if (display_ == nullptr)
        return false;
    // Asks for XInput 2.2; the raw events selected below need XInput 2.
    int event = 0, error = 0, major = 2, minor = 2;
    if (!XQueryExtension(display_, "XInputExtension", &opcode_, &event, &error) ||
        XIQueryVersion(display_, &major, &minor) != Success)
        return false;
    const Atom calibration = atom(kCalibrationProp);
    int count = 0;
    XIDeviceInfo *devices = XIQueryDevice(display_, XIAllDevices, &count);
    std::vector<const XIDeviceInfo *> panels, named;
    for (int i = 0; i < count; ++i) {
        const XIDeviceInfo &d = devices[i];
        // Only pointer slaves, attached or floating, that carry the calibration property count as
        // panels.
        if ((d.use == XISlavePointer || d.use == XIFloatingSlave) &&
            has_property(d.deviceid, calibration)) {
            panels.push_back(&d);
            // Without --device every panel is a candidate, so exactly one panel, or exactly one
            // with that name, must be found.
            if (device == nullptr || std::strcmp(device, d.name) == 0)
                named.push_back(&d);
        }
    }
    std::string list;
    for (const XIDeviceInfo *d : panels)
        list += std::string(list.empty() ? "" : ", ") + "\"" + d->name + "\"";
    if (named.size() == 1) {
        const XIDeviceInfo &d = *named[0];
        device_ = d.deviceid;
        panel_.name = d.name;
        for (int c = 0; c < d.num_classes; ++c)
            if (d.classes[c]->type == XIValuatorClass) {
                const auto *v = reinterpret_cast<const XIValuatorClassInfo *>(d.classes[c]);
                (v->number == 0 ? width_ : height_) = static_cast<int>(v->max) + 1;
            }
    } else if (named.size() > 1) {
        why = "the X.Org driver runs several panels (" + list + "): name one with --device";
    } else if (!panels.empty()) {
        why = std::string("the X.Org driver has no panel \"") + device + "\", only " + list;
    }
    XIFreeDeviceInfo(devices);
    if (device_ < 0)
        return false;
    if (width_ <= 0 || height_ <= 0) {
        why = "the X.Org device \"" + panel_.name + "\" has no axes";
        return false;
    }
    const auto bounds = get(calibration, XA_INTEGER, 32, 4);
    const auto swap = get(atom(kSwapProp), XA_INTEGER, 8, 1);
    if (bounds.empty() || swap.empty()) {
        why = "cannot read the calibration of \"" + panel_.name + "\"";
        return false;
    }
    const auto *b = reinterpret_cast<const std::int32_t *>(bounds.data());
    // Same order as set() writes them: min_x, max_x, min_y, max_y, then the swap flag.
    before_ = {b[0], b[1], b[2], b[3], swap[0] != 0};
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char *node = nullptr;
    // The device node is optional: when it is missing or unreadable, panel_.port stays as it was.
    if (has_property(device_, atom(kNodeProp)) &&
        XIGetProperty(display_, device_, atom(kNodeProp), 0, 1024, False, XA_STRING, &type, &format,
                      &items, &after, &node) == Success &&
        node != nullptr && format == 8)
        panel_.port.assign(reinterpret_cast<char *>(node), items);
    if (node != nullptr)
        XFree(node);

    // Installed before the first set(), whose result depends on the handler recording errors.
    XSetErrorHandler(remember_error);
    // The whole raw range with no swap, so the driver's position can be turned back into the raw
    // value.
    if (!set({0, kRawMax, 0, kRawMax, false})) {
        why = "the X.Org driver refused the whole range for \"" + panel_.name + "\"";
        return false;
    }
    // Set only after the property change is accepted, so a failed open() leaves nothing for
    // restore() to undo.
    changed_ = true;
    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> mask{};
    XISetMask(mask.data(), XI_RawMotion);
    XISetMask(mask.data(), XI_RawButtonRelease);
    XIEventMask events{device_, static_cast<int>(mask.size()), mask.data()};
    // Raw events are delivered on the root window no matter which window the pointer is over.
    XISelectEvents(display_, DefaultRootWindow(display_), &events, 1);
    // Waits until the server has applied the selection before the first read().
    XSync(display_, False);
    return true;
}

bool XorgSource::set(const Calibration &c) {
    // XInput 2 carries 32-bit items packed, not as longs.
    std::int32_t bounds[4] = {c.min_x, c.max_x, c.min_y, c.max_y};
    unsigned char swap = c.swap_xy ? 1 : 0;
    // Cleared here so that only errors from these two changes can make the result false.
    last_error = Success;
    XIChangeProperty(display_, device_, atom(kCalibrationProp), XA_INTEGER, 32, PropModeReplace,
                     reinterpret_cast<unsigned char *>(bounds), 4);
    XIChangeProperty(display_, device_, atom(kSwapProp), XA_INTEGER, 8, PropModeReplace, &swap, 1);
    // XSync waits for the server's replies, so any error reaches remember_error before last_error
    // is checked.
    XSync(display_, False);
    return last_error == Success;
}

bool XorgSource::read(std::vector<RawPoint> &lifts, std::string &why) {
    // Handles every event already queued, so one wakeup on fd() can produce several lifts.
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        XGenericEventCookie &cookie = event.xcookie;
        if (cookie.type != GenericEvent || cookie.extension != opcode_ ||
            !XGetEventData(display_, &cookie))
            continue;
        const auto *raw = static_cast<const XIRawEvent *>(cookie.data);
        if (cookie.evtype == XI_RawMotion) {
            const double *value = raw->raw_values;
            // raw_values holds values only for the set mask bits, in order: with only bit 1 set,
            // raw_values[0] is y.
            for (int axis = 0; axis < 2 && axis < raw->valuators.mask_len * 8; ++axis)
                if (XIMaskIsSet(raw->valuators.mask, axis))
                    last_[axis] = *value++;
        } else if (cookie.evtype == XI_RawButtonRelease) {
            // A release reports the position of the last motion, cut to an int, and converts each
            // axis with its own screen size.
            lifts.push_back({raw_from_full_range(static_cast<int>(last_[0]), width_),
                             raw_from_full_range(static_cast<int>(last_[1]), height_)});
        }
        XFreeEventData(display_, &cookie);
    }
    (void)why;
    return true;
}

bool XorgSource::apply(const Calibration &calibration, std::string &why) {
    if (!set(calibration)) {
        why = "the X.Org driver refused the calibration";
        return false;
    }
    // The calibration just written is meant to stay, so restore() must no longer put the old one
    // back.
    changed_ = false;
    // The calibration holds the whole mapping, a rotated screen included:
    // X.Org's own transformation after it is to do nothing more.
    const Atom matrix = atom(kMatrixProp);
    const Atom float_type = atom("FLOAT");
    const auto now = get(matrix, float_type, 32, 9);
    float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // The 9 floats of a 32-bit property fill 36 bytes, exactly the size of identity; an empty
    // result means the matrix was not read, and nothing is changed.
    if (!now.empty() && std::memcmp(now.data(), identity, sizeof identity) != 0) {
        XIChangeProperty(display_, device_, matrix, float_type, 32, PropModeReplace,
                         reinterpret_cast<unsigned char *>(identity), 9);
        XSync(display_, False);
        std::fprintf(stderr,
                     "The \"%s\" of \"%s\" is the identity again: the calibration "
                     "holds the rotation\n",
                     kMatrixProp, panel_.name.c_str());
    }
    return true;
}

void XorgSource::restore() {
    // Clearing the flag after the first call makes a second restore(), such as the destructor's,
    // do nothing.
    if (changed_ && display_ != nullptr)
        set(before_);
    changed_ = false;
}

}  // namespace

std::unique_ptr<Source> open_xorg(const char *display, const char *device, std::string &why) {
    auto source = std::make_unique<XorgSource>();
    // On failure the unique_ptr deletes the source, and its destructor closes any display that was
    // opened.
    if (!source->open(display, device, why))
        return nullptr;
    return source;
}

}  // namespace tovan::calib
