// The on-screen mode: a full-screen window with the four targets, touched
// one at a time in the order top-left, top-right, bottom-left,
// bottom-right. GTK 3, for it runs on X (the X.Org driver, tovanposd on a
// display) and natively on Wayland (tovanposd's kernel input device under a
// compositor) alike.
//
// Drawn so that the targets can be found in a screenshot: the current one
// pure red (a circle and a cross centred on its pixel), those touched a
// green dot, those to come a grey cross; text in black, a refusal in dark
// red.
#include <glib-unix.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "calibration.hpp"
#include "channel_protocol.hpp"
#include "screen_mode.h"
#include "source.hpp"

namespace tovan::calib {

namespace {

// tick counts Session::left down from this once a second.
constexpr int kTimeoutS = 30;
constexpr const char *kPlaces[] = {"top left", "top right", "bottom left", "bottom right"};

// State that every GTK callback shares through the pointer they were connected with. It lives on
// run's stack through gtk_main, and run removes the timer and the watch before returning.
struct Session {
    Source *source = nullptr;
    GtkWidget *window = nullptr;
    int width = 0, height = 0;  // of the window, which covers the screen
    std::vector<RawPoint> touches;
    Misclick refused = Misclick::kNone;  // why the last round was refused
    int left = kTimeoutS;                // seconds without a touch before it gives up
    // Guards on_map against a later map-event, so the timers are added only once.
    bool shown = false;
    gint64 shown_at = 0;
    // The ids of the one-second timer and the descriptor watch. The callbacks that end them set
    // them to zero, so run removes only those still in place.
    guint ticker = 0, watch = 0;
    bool done = false;  // the calibration is applied
    std::string why;    // why it ended otherwise
    Calibration result;
};

// Called only with kTooClose or kOutOfLine; any other value would get the out-of-line text.
const char *misclick_text(Misclick m) {
    return m == Misclick::kTooClose ? "Misclick: too close to an earlier touch."
                                    : "Misclick: out of line with the other touches.";
}

// Only the first reason is kept, and none once done is set, so run reports whatever ended the
// session first.
void end(Session &s, const std::string &why) {
    if (!s.done && s.why.empty())
        s.why = why;
    gtk_main_quit();
}

void text_line(cairo_t *cr, const std::string &text, int y, int width, int size) {
    PangoLayout *layout = pango_cairo_create_layout(cr);
    PangoFontDescription *font = pango_font_description_from_string("Sans");
    pango_font_description_set_absolute_size(font, size * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_layout_set_text(layout, text.c_str(), -1);
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    // The text is centred horizontally on the width and vertically on y, in whole pixels.
    cairo_move_to(cr, (width - w) / 2, y - h / 2);
    pango_cairo_show_layout(cr, layout);
    pango_font_description_free(font);
    g_object_unref(layout);
}

// A cross of filled pixel rows and columns: symmetric about its pixel.
void cross(cairo_t *cr, Pixel p, int arm, int half_width) {
    // Each bar is 2*arm+1 pixels by 2*half_width+1 pixels. With arm 3 and half_width 1, the bars
    // cover x-3..x+3 and y-1..y+1, with the pixel itself in the middle.
    cairo_rectangle(cr, p.x - arm, p.y - half_width, 2 * arm + 1, 2 * half_width + 1);
    cairo_rectangle(cr, p.x - half_width, p.y - arm, 2 * half_width + 1, 2 * arm + 1);
    cairo_fill(cr);
}

gboolean draw(GtkWidget *widget, cairo_t *cr, Session *s) {
    const int width = gtk_widget_get_allocated_width(widget);
    const int height = gtk_widget_get_allocated_height(widget);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    // Sizes scale with the smaller side: a 1920x1080 window gives 1080/32 = 33, and below 256
    // pixels the unit stays at 8.
    const int unit = std::max(8, std::min(width, height) / 32);
    // The number of accepted touches is also the index of the target to touch next.
    const std::size_t current = s->touches.size();
    for (int t = kTopLeft; t <= kBottomRight; ++t) {
        const Pixel p = target_pixel(static_cast<Target>(t), width, height);
        if (static_cast<std::size_t>(t) < current) {
            cairo_set_source_rgb(cr, 0, 0.6, 0);
            // The dot is centred on the middle of the pixel (+0.5), the same centre the
            // pixel-aligned cross has.
            cairo_arc(cr, p.x + 0.5, p.y + 0.5, unit / 3.0, 0, 2 * G_PI);
            cairo_fill(cr);
        } else if (static_cast<std::size_t>(t) == current) {
            cairo_set_source_rgb(cr, 1, 0, 0);
            cairo_set_line_width(cr, 3);
            cairo_arc(cr, p.x + 0.5, p.y + 0.5, unit, 0, 2 * G_PI);
            cairo_stroke(cr);
            cross(cr, p, unit * 3 / 2, 1);
        } else {
            cairo_set_source_rgb(cr, 0.5, 0.5, 0.5);
            cross(cr, p, unit / 2, 0);
        }
    }
    cairo_set_source_rgb(cr, 0, 0, 0);
    const int mid = height / 2;
    text_line(cr,
              "Touch the red target, " + std::string(kPlaces[std::min<std::size_t>(current, 3)]) +
                  " (" + std::to_string(current + 1) + " of 4), and lift.",
              mid - unit, width, unit);
    text_line(cr,
              "Escape cancels; " + std::to_string(s->left) + " s without a touch cancel too. " +
                  s->source->panel().name + ", " + s->source->host() + ".",
              mid + unit, width, unit * 2 / 3);
    // refused stays set from a misclick until the next accepted touch clears it.
    if (s->refused != Misclick::kNone) {
        cairo_set_source_rgb(cr, 0.7, 0, 0);
        text_line(cr, std::string(misclick_text(s->refused)) + " Again from the top left.",
                  mid - 3 * unit, width, unit);
    }
    return TRUE;
}

void touched(Session &s, RawPoint raw) {
    // Any touch, accepted or refused, restarts the countdown.
    s.left = kTimeoutS;
    s.touches.push_back(raw);
    std::fprintf(stderr, "\r%zu of 4 X: %d Y: %d", s.touches.size(), raw.x, raw.y);
    // check tests the new touch against the earlier ones. A refusal throws the whole round away,
    // so the next touch counts as the top left.
    const Misclick m = check(s.touches, s.width, s.height);
    if (m != Misclick::kNone) {
        std::fprintf(stderr, "\n%s The round starts again.\n", misclick_text(m));
        s.refused = m;
        s.touches.clear();
    } else if (s.touches.size() == kTargets) {
        std::fprintf(stderr, "\n");
        const std::array<RawPoint, kTargets> four{s.touches[0], s.touches[1], s.touches[2],
                                                  s.touches[3]};
        // Dereferenced without a test: calibrate returns nullopt only when check refuses, and
        // check has just accepted these same four touches at the same size.
        s.result = *calibrate(four, s.width, s.height);
        std::string why;
        if (s.source->apply(s.result, why))
            s.done = true;
        // end is called either way: with done set, the reason is ignored; otherwise apply's why
        // explains the failure.
        end(s, why);
        return;
    } else {
        s.refused = Misclick::kNone;
    }
    gtk_widget_queue_draw(s.window);
}

gboolean on_source(gint, GIOCondition, gpointer data) {
    Session &s = *static_cast<Session *>(data);
    std::vector<RawPoint> lifts;
    std::string why;
    const bool open = s.source->read(lifts, why);
    // Once the session has ended, any lifts still read are dropped, so a later touch cannot
    // trigger a second apply.
    for (RawPoint raw : lifts)
        if (!s.done && s.why.empty())
            touched(s, raw);
    if (!open) {
        // Set to zero before returning G_SOURCE_REMOVE, so run does not remove a source that GLib
        // is already removing.
        s.watch = 0;
        end(s, why);
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

gboolean tick(gpointer data) {
    Session &s = *static_cast<Session *>(data);
    // Each touch resets left, so this fires only after kTimeoutS ticks in a row with no touch.
    if (--s.left <= 0) {
        s.ticker = 0;
        end(s, "no touch for " + std::to_string(kTimeoutS) + " s");
        return G_SOURCE_REMOVE;
    }
    gtk_widget_queue_draw(s.window);
    return G_SOURCE_CONTINUE;
}

gboolean on_key(GtkWidget *, GdkEventKey *event, Session *s) {
    if (event->keyval == GDK_KEY_Escape)
        end(*s, "cancelled");
    // Returning TRUE stops every key here, Escape or not.
    return TRUE;
}

gboolean on_signal(gpointer data) {
    end(*static_cast<Session *>(data), "interrupted");
    // The handler stays in place, so a later signal only calls end again.
    return G_SOURCE_CONTINUE;
}

gboolean on_delete(GtkWidget *, GdkEvent *, Session *s) {
    // Returning TRUE keeps GTK from destroying the window; run destroys it after the loop.
    end(*s, "the window was closed");
    return TRUE;
}

// check and calibrate take their size from this allocation, the same size draw places the targets
// in, so each touch is judged against where its target was drawn.
void on_size(GtkWidget *, GdkRectangle *allocation, Session *s) {
    s->width = allocation->width;
    s->height = allocation->height;
}

// Shown: the touches count from now on, and so does the time.
gboolean on_map(GtkWidget *widget, GdkEvent *, Session *s) {
    if (s->shown)
        return FALSE;
    s->shown = true;
    // result.seconds is counted from here.
    s->shown_at = g_get_monotonic_time();
#ifdef GDK_WINDOWING_X11
    // Without a window manager nothing gives the window the keyboard:
    // Escape must reach it all the same.
    if (GDK_IS_X11_DISPLAY(gtk_widget_get_display(widget)))
        gdk_seat_grab(gdk_display_get_default_seat(gtk_widget_get_display(widget)),
                      gtk_widget_get_window(widget), GDK_SEAT_CAPABILITY_KEYBOARD, FALSE, nullptr,
                      nullptr, nullptr, nullptr);
#endif
    // The countdown and the touch watch begin only once the window is on screen.
    s->ticker = g_timeout_add_seconds(1, tick, s);
    s->watch =
        g_unix_fd_add(s->source->fd(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_source, s);
    return FALSE;
}

// The panel to calibrate: the X.Org driver's on the X display, else the
// one tovanposd runs.
std::unique_ptr<Source> find_source(const TovancalScreenRequest &request, std::string &why) {
    // An X display is tried first; when there is none, or it is empty, only tovanposd is tried.
    const char *display = request.display != nullptr ? request.display : std::getenv("DISPLAY");
    if (display != nullptr && *display != '\0') {
        if (auto source = open_xorg(display, request.device, why))
            return source;
        // An empty why means the display has no tovanpos device, so tovanposd is tried next; any
        // other why is an error to report.
        if (!why.empty())
            return nullptr;
    }
    std::vector<std::string> sockets;
    if (request.socket != nullptr)
        sockets.push_back(request.socket);
    else
        sockets = {channel::session_socket(), channel::kSystemSocket};
    std::string tried;
    for (const std::string &socket : sockets) {
        if (socket.empty())
            continue;
        if (auto source = open_tovanposd(socket, request.device, why))
            return source;
        if (!why.empty())
            return nullptr;
        tried += (tried.empty() ? "" : " or ") + socket;
    }
    // With a display and two silent sockets, this reads: no panel to calibrate: the X.Org driver
    // runs none on that display, and no tovanposd listens at the first or the second socket.
    why = std::string("no panel to calibrate: ") +
          (display != nullptr && *display != '\0'
               ? "the X.Org driver runs none on " + std::string(display) + ", and "
               : "") +
          "no tovanposd listens at " + tried;
    return nullptr;
}

int run(const TovancalScreenRequest &request, TovancalScreenResult &result) {
    std::string why;
    const std::unique_ptr<Source> source = find_source(request, why);
    if (source == nullptr) {
        std::fprintf(stderr, "tovancal: %s\n", why.c_str());
        return 1;
    }
    // An explicit display keeps GTK on X11 at that display, the same one the X.Org source was
    // looked for on.
    if (request.display != nullptr) {
        setenv("DISPLAY", request.display, 1);
        gdk_set_allowed_backends("x11");
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "tovancal: cannot open the display for the targets\n");
        return 1;  // the source puts the calibration back
    }
    Session s;
    s.source = source.get();
    s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget *window = s.window;
    gtk_window_set_title(GTK_WINDOW(window), "tovancal");
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    // The whole screen: the targets' fractions of the window are the
    // screen's. Placed by hand too, for an X display without a window
    // manager, which would leave a fullscreen request unanswered.
    GdkRectangle screen{0, 0, 0, 0};
    GdkDisplay *display = gdk_display_get_default();
    // The size comes from the monitor at 0,0; when none is found, the window relies on the
    // fullscreen request alone.
    if (GdkMonitor *monitor = gdk_display_get_monitor_at_point(display, 0, 0))
        gdk_monitor_get_geometry(monitor, &screen);
    if (screen.width > 0 && screen.height > 0) {
        gtk_window_set_default_size(GTK_WINDOW(window), screen.width, screen.height);
        gtk_window_move(GTK_WINDOW(window), screen.x, screen.y);
    }
    gtk_window_fullscreen(GTK_WINDOW(window));
    GtkWidget *area = gtk_drawing_area_new();
    gtk_container_add(GTK_CONTAINER(window), area);
    g_signal_connect(area, "draw", G_CALLBACK(draw), &s);
    g_signal_connect(area, "size-allocate", G_CALLBACK(on_size), &s);
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), &s);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), &s);
    g_signal_connect(window, "map-event", G_CALLBACK(on_map), &s);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        g_unix_signal_add(sig, on_signal, &s);
    std::fprintf(stderr, "Touch the targets on the screen; Escape cancels.\n");
    gtk_widget_show_all(window);
    gtk_main();
    // Used only when done is set, which needs a mapped window, so shown_at has been set by then.
    const double seconds = (g_get_monotonic_time() - s.shown_at) / 1e6;
    if (s.ticker != 0)
        g_source_remove(s.ticker);
    if (s.watch != 0)
        g_source_remove(s.watch);
    // Events still pending are handled after the destroy, so the window is gone before run
    // returns.
    gtk_widget_destroy(window);
    while (gtk_events_pending())
        gtk_main_iteration();
    // restore is called on every ending except success, putting back whatever the source changed
    // while measuring.
    if (!s.done) {
        source->restore();
        std::fprintf(stderr, "\rtovancal: %s; the calibration in force is left as it was\n",
                     s.why.c_str());
        return 1;
    }
    result.min_x = s.result.min_x;
    result.max_x = s.result.max_x;
    result.min_y = s.result.min_y;
    result.max_y = s.result.max_y;
    result.swap_xy = s.result.swap_xy ? 1 : 0;
    // snprintf cuts a longer name or port to the field's size and keeps the terminating zero.
    std::snprintf(result.name, sizeof result.name, "%s", source->panel().name.c_str());
    std::snprintf(result.port, sizeof result.port, "%s", source->panel().port.c_str());
    std::snprintf(result.host, sizeof result.host, "%s", source->host());
    result.seconds = seconds;
    return 0;
}

}  // namespace

}  // namespace tovan::calib

// The entry that TOVANCAL_SCREEN_ENTRY names; default visibility exports it from the module.
extern "C" __attribute__((visibility("default"))) int tovancal_screen(
    const TovancalScreenRequest *request, TovancalScreenResult *result) {
    try {
        return tovan::calib::run(*request, *result);
    } catch (...) {
        std::fprintf(stderr, "tovancal: out of memory\n");
        return 1;
    }
}
