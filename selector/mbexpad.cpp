// mbexpad: a two-button window, "Center" and "Right", that makes the next
// touch on the panel a middle or a right press. The choice travels to the
// driver through the button-mode bridge, opened here as a client.
//
// A point-of-sale terminal feeds its sales application from a barcode
// scanner that types as a keyboard: tapping this window must not take the
// keyboard focus from that application. The window therefore never accepts
// focus, and it stays above the other windows, at the place -geometry names,
// whatever window manager runs, as a kiosk's on-screen keyboard does: the
// window is override-redirect, so that no window manager frames it (no
// close button), moves it or stacks a full-screen application above it.
//
// The window shows what the next touch will do: the button whose choice the
// bridge holds stays down until the driver has used it. It follows the
// bridge file through a file monitor (inotify sees the driver's writes), so
// it never wakes up while nothing changes; when the driver closes its
// device the file goes, the buttons turn insensitive, and they come back
// with the next file.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <getopt.h>
#include <gtk/gtk.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "dori.h"

char *dori_ptr = nullptr;

void dori_button_clicked(GtkWidget *, gpointer data);

namespace {

enum ButtonData { kCenter = 0, kRight = 1 };
constexpr int kMiddleMode = 1;
constexpr int kRightMode = 2;
constexpr const char *kBridgePath = "/tmp/dori";
constexpr const char *kNoDriver = "the panel driver is not running";
// Exit statuses besides 0 (the window was closed) and 2 (a wrong option):
// no bridge, no window (the display cannot be opened).
constexpr int kNoBridge = 1;
constexpr int kNoWindow = 3;

const char *kUsage =
    "usage: mbexpad [OPTION]...\n"
    "A window whose buttons make the next touch on the panel a middle (\"Center\")\n"
    "or a right (\"Right\") press; tap an armed button again to take the choice back.\n"
    "\n"
    "  -g, --geometry=GEOMETRY  size and place, as X programs take it: WxH+X+Y,\n"
    "                           a negative offset from the right or bottom edge\n"
    "                           (-0-0: the bottom-right corner); default 240x80\n"
    "                           at the top-left corner\n"
    "      --display=DISPLAY    the X display; default $DISPLAY\n"
    "  -h, --help               this text, then exit\n"
    "  -V, --version            the version, then exit\n";

struct Selector {
    GtkWidget *window = nullptr;
    GtkWidget *buttons[2] = {};
    GtkWidget *status = nullptr;
};
Selector selector;

int choice_of(int data) {
    return data == kCenter ? kMiddleMode : kRightMode;
}

// Shows the bridge as it is: the armed button down, the other up; both
// insensitive, with a word why, when there is no bridge.
void show_bridge() {
    const int stored = dori_ptr != nullptr ? tovan::dori_peek_status(dori_ptr) : -1;
    for (int data : {kCenter, kRight}) {
        GtkWidget *button = selector.buttons[data];
        g_signal_handlers_block_by_func(button, reinterpret_cast<gpointer>(dori_button_clicked),
                                        GINT_TO_POINTER(data));
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(button), stored == choice_of(data));
        g_signal_handlers_unblock_by_func(button, reinterpret_cast<gpointer>(dori_button_clicked),
                                          GINT_TO_POINTER(data));
        gtk_widget_set_sensitive(button, dori_ptr != nullptr);
    }
    gtk_widget_set_visible(selector.status, dori_ptr == nullptr);
}

void on_bridge_changed(GFileMonitor *, GFile *, GFile *, GFileMonitorEvent event, gpointer) {
    switch (event) {
        case G_FILE_MONITOR_EVENT_DELETED:
        case G_FILE_MONITOR_EVENT_MOVED_OUT:
            // The driver closed its device.
            close_dori_bridge(dori_ptr);
            dori_ptr = nullptr;
            break;
        case G_FILE_MONITOR_EVENT_CREATED:
        case G_FILE_MONITOR_EVENT_MOVED_IN:
            // A driver switched a device on: a new bridge.
            if (dori_ptr == nullptr)
                dori_ptr = init_dori_bridge(1);
            break;
        default: break;
    }
    show_bridge();
}

// Places the window as X's -geometry does: a negative offset counts from
// the right or bottom edge of the screen to the same edge of the window.
// The top-left corner is computed here, from the window's size, so that it
// holds with and without a window manager.
void place(GtkWindow *window, const char *geometry) {
    int x = 0, y = 0;
    unsigned width = 0, height = 0;
    const int given = XParseGeometry(geometry, &x, &y, &width, &height);
    if ((given & WidthValue) != 0 && (given & HeightValue) != 0)
        gtk_window_set_default_size(window, static_cast<int>(width), static_cast<int>(height));
    if ((given & (XValue | YValue)) == 0)
        return;
    int w = 0, h = 0;
    gtk_window_get_size(window, &w, &h);
    GdkWindow *root = gdk_screen_get_root_window(gtk_window_get_screen(window));
    if ((given & XNegative) != 0)
        x += gdk_window_get_width(root) - w;
    if ((given & YNegative) != 0)
        y += gdk_window_get_height(root) - h;
    gtk_window_move(window, x, y);
}

// Whether a window holds an application's top-level: the window manager
// marks the windows it manages with WM_STATE, on the window itself or
// inside the frame it put around it.
bool holds_an_application(Display *display, Window window, int depth) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    const Atom wm_state = XInternAtom(display, "WM_STATE", False);
    if (XGetWindowProperty(display, window, wm_state, 0, 0, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) == Success) {
        if (data != nullptr)
            XFree(data);
        if (type != 0)
            return true;
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (depth == 0 || XQueryTree(display, window, &root, &parent, &children, &n) == 0)
        return false;
    bool found = false;
    for (unsigned i = 0; i < n && !found; ++i)
        found = holds_an_application(display, children[i], depth - 1);
    if (children != nullptr)
        XFree(children);
    return found;
}

// The mapped InputOutput children of the root, bottom first, with their
// attributes: what the screen shows, menus and frames among them.
std::vector<std::pair<Window, XWindowAttributes>> shown_top_levels(Display *display) {
    std::vector<std::pair<Window, XWindowAttributes>> shown;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0)
        return shown;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes a;
        if (XGetWindowAttributes(display, children[i], &a) != 0 && a.map_state == IsViewable &&
            a.c_class == InputOutput)
            shown.emplace_back(children[i], a);
    }
    if (children != nullptr)
        XFree(children);
    return shown;
}

bool overlaps(const XWindowAttributes &a, int x, int y, int width, int height) {
    return a.x < x + width && x < a.x + a.width && a.y < y + height && y < a.y + a.height;
}

// Whether an application's window lies above `self` and overlaps it: a
// top-level that is not override-redirect (no window manager) or a window
// manager's frame, which may be override-redirect. Menus and lists, other
// selectors among them, are left above: raising over them would take their
// taps, and two selectors would raise over each other without end.
bool covered_by_an_application(Display *display, Window self) {
    XWindowAttributes own;
    if (XGetWindowAttributes(display, self, &own) == 0)
        return false;
    bool above = false;
    for (const auto &[window, a] : shown_top_levels(display)) {
        if (window == self)
            above = true;
        else if (above && overlaps(a, own.x, own.y, own.width, own.height) &&
                 (a.override_redirect == False || holds_an_application(display, window, 2)))
            return true;
    }
    return false;
}

// A window the window manager (or none) mapped later may cover this one:
// it comes back above it, and above nothing else.
gboolean on_visibility(GtkWidget *widget, GdkEventVisibility *event, gpointer) {
    GdkWindow *window = gtk_widget_get_window(widget);
    if (event->state != GDK_VISIBILITY_UNOBSCURED &&
        covered_by_an_application(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window)))
        gdk_window_raise(window);
    return FALSE;
}

// Without a window manager the keyboard follows the pointer (PointerRoot),
// and a tap leaves the pointer here: the scanner's keys would come to this
// window. While the pointer is here, the keyboard goes to the application
// under this window at the point where it came in, the one the cashier
// works in; when it leaves, the keyboard follows the pointer again. With a
// window manager the focus is the manager's, and stays as it is.
Window handed_to = 0;

gboolean on_enter(GtkWidget *widget, GdkEventCrossing *event, gpointer) {
    GdkWindow *window = gtk_widget_get_window(widget);
    Display *display = GDK_WINDOW_XDISPLAY(window);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    if (focus != PointerRoot || event->detail == GDK_NOTIFY_INFERIOR)
        return FALSE;
    const int x = static_cast<int>(event->x_root), y = static_cast<int>(event->y_root);
    const auto shown = shown_top_levels(display);
    for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
        const auto &[other, a] = *it;
        if (other != GDK_WINDOW_XID(window) && a.override_redirect == False &&
            overlaps(a, x, y, 1, 1)) {
            XSetInputFocus(display, other, RevertToPointerRoot, CurrentTime);
            handed_to = other;
            break;
        }
    }
    return FALSE;
}

gboolean on_leave(GtkWidget *widget, GdkEventCrossing *event, gpointer) {
    if (handed_to == 0 || event->detail == GDK_NOTIFY_INFERIOR)
        return FALSE;
    Display *display = GDK_WINDOW_XDISPLAY(gtk_widget_get_window(widget));
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    if (focus == handed_to)
        XSetInputFocus(display, PointerRoot, RevertToPointerRoot, CurrentTime);
    handed_to = 0;
    return FALSE;
}

// Says on standard error why there is no bridge and what to do about it,
// then "cannot build the bridge". Answers the exit status.
int no_bridge() {
    const int error = errno;
    std::fprintf(stderr, "mbexpad: %s\n", tovan::dori_failure());
    const char *advice = nullptr;
    switch (error) {
        case ENOENT:
            advice =
                "the panel driver makes it when it switches the panel on: start the driver "
                "(X.Org with the tovanpos driver, or tovanposd) first";
            break;
        case EACCES:
            advice =
                "a user may make choices when X.Org's Option \"BridgeGroup\" or tovanposd's "
                "--bridge-group names a group of theirs, or when tovanposd runs as that user";
            break;
        case EPERM:
            advice = "it is not the panel driver's: remove it, then restart the driver";
            break;
        default: break;
    }
    if (advice != nullptr)
        std::fprintf(stderr, "mbexpad: %s\n", advice);
    g_print("cannot build the bridge\n");
    return kNoBridge;
}

}  // namespace

// A tap arms the button's choice, or takes it back when it was armed.
void dori_button_clicked(GtkWidget *, gpointer data) {
    const int choice = choice_of(GPOINTER_TO_INT(data));
    dori_set_status(dori_ptr, tovan::dori_peek_status(dori_ptr) == choice ? 0 : choice);
    show_bridge();
}

gint dori_window_delete(GtkWidget *, GdkEvent *, gpointer) {
    return FALSE;
}

void dori_window_destroy(GtkWidget *, gpointer) {
    gtk_main_quit();
}

int main(int argc, char **argv) {
    const option options[] = {{"geometry", required_argument, nullptr, 'g'},
                              {"display", required_argument, nullptr, 'd'},
                              {"help", no_argument, nullptr, 'h'},
                              {"version", no_argument, nullptr, 'V'},
                              {nullptr, 0, nullptr, 0}};
    const char *geometry = nullptr;
    // getopt_long_only: X programs take -geometry with one dash.
    for (int c; (c = getopt_long_only(argc, argv, "g:hV", options, nullptr)) != -1;) {
        switch (c) {
            case 'g': geometry = optarg; break;
            case 'd': setenv("DISPLAY", optarg, 1); break;
            case 'h': std::fputs(kUsage, stdout); return 0;
            case 'V': std::puts("mbexpad " TOVAN_VERSION); return 0;
            default: std::fputs("Try 'mbexpad --help' for more information.\n", stderr); return 2;
        }
    }
    if (optind < argc) {
        std::fprintf(stderr, "mbexpad: unexpected argument '%s'\n", argv[optind]);
        return 2;
    }

    // The bridge first: without it nothing touches the display.
    dori_ptr = init_dori_bridge(1);
    if (dori_ptr == nullptr)
        return no_bridge();
    // An X client always, in a Wayland session too (through its XWayland):
    // a Wayland window can neither stay above the sale application nor
    // refuse the keyboard focus, and a tap would take the scanner's input.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) {
        const char *display = std::getenv("DISPLAY");
        std::fprintf(stderr, "mbexpad: cannot open the display %s\n",
                     display != nullptr ? display : "(DISPLAY is not set)");
        return kNoWindow;
    }

    // A popup's X window is override-redirect from its creation on: a window
    // manager that reads the attribute only where a window is created (weston's
    // for XWayland) would otherwise take it for a window of its own to frame.
    GtkWidget *window = gtk_window_new(GTK_WINDOW_POPUP);
    if (window == nullptr)
        return kNoWindow;
    selector.window = window;
    // What a panel or an on-screen keyboard is, for a pager or a compositor
    // that looks: no window manager places this window.
    gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DOCK);
    gtk_window_set_title(GTK_WINDOW(window), "dori");
    // Buttons large enough for a fingertip.
    gtk_window_set_default_size(GTK_WINDOW(window), 240, 80);
    gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    // No close button where the window manager lets us ask: a cashier
    // cannot lose the window with a stray tap.
    gtk_window_set_deletable(GTK_WINDOW(window), FALSE);
    gtk_widget_add_events(
        window, GDK_VISIBILITY_NOTIFY_MASK | GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);
    g_signal_connect(window, "visibility-notify-event", G_CALLBACK(on_visibility), nullptr);
    g_signal_connect(window, "enter-notify-event", G_CALLBACK(on_enter), nullptr);
    g_signal_connect(window, "leave-notify-event", G_CALLBACK(on_leave), nullptr);
    g_signal_connect(window, "delete-event", G_CALLBACK(dori_window_delete), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(dori_window_destroy), nullptr);

    // One row of two cells of equal size, each button filling its cell; a
    // line below them only while the driver is away.
    GtkWidget *table = gtk_grid_new();
    if (table == nullptr)
        return kNoWindow;
    gtk_grid_set_column_homogeneous(GTK_GRID(table), TRUE);
    gtk_container_add(GTK_CONTAINER(window), table);

    GtkWidget *center = gtk_toggle_button_new_with_label("Center");
    if (center == nullptr)
        return kNoWindow;
    GtkWidget *right = gtk_toggle_button_new_with_label("Right");
    if (right == nullptr)
        return kNoWindow;
    selector.buttons[kCenter] = center;
    selector.buttons[kRight] = right;
    g_signal_connect(center, "clicked", G_CALLBACK(dori_button_clicked), GINT_TO_POINTER(kCenter));
    g_signal_connect(right, "clicked", G_CALLBACK(dori_button_clicked), GINT_TO_POINTER(kRight));
    for (GtkWidget *button : {center, right}) {
        gtk_widget_set_hexpand(button, TRUE);
        gtk_widget_set_vexpand(button, TRUE);
        // A tap must not move the keyboard focus either.
        gtk_widget_set_can_focus(button, FALSE);
    }
    gtk_grid_attach(GTK_GRID(table), center, 0, 0, 1, 1);
    gtk_grid_attach(GTK_GRID(table), right, 1, 0, 1, 1);
    selector.status = gtk_label_new(kNoDriver);
    gtk_grid_attach(GTK_GRID(table), selector.status, 0, 1, 2, 1);
    gtk_widget_set_no_show_all(selector.status, TRUE);

    GFile *bridge = g_file_new_for_path(kBridgePath);
    GFileMonitor *monitor =
        g_file_monitor_file(bridge, G_FILE_MONITOR_WATCH_MOVES, nullptr, nullptr);
    if (monitor != nullptr) {
        // Each store shows at once; the default merges changes for 800 ms.
        g_file_monitor_set_rate_limit(monitor, 0);
        g_signal_connect(monitor, "changed", G_CALLBACK(on_bridge_changed), nullptr);
    }
    show_bridge();
    if (geometry != nullptr)
        place(GTK_WINDOW(window), geometry);

    gtk_widget_show(center);
    gtk_widget_show(right);
    gtk_widget_show(table);
    gtk_widget_show(window);

    gtk_main();

    if (monitor != nullptr)
        g_object_unref(monitor);
    g_object_unref(bridge);
    close_dori_bridge(dori_ptr);  // a client leaves the file in place
    return 0;
}
