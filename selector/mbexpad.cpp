// mbexpad: a two-button window, "Center" and "Right", that makes the next
// touch on the panel a middle or a right press. The choice travels to the
// driver through the button-mode bridge, opened here as a client.
//
// A point-of-sale terminal feeds its sales application from a barcode
// scanner that types as a keyboard: tapping this window must not take the
// keyboard focus from that application. The window therefore never accepts
// focus, and it stays above the other windows.
#include <gtk/gtk.h>

#include <initializer_list>

#include "dori.h"

char *dori_ptr = nullptr;

namespace {

enum ButtonData { kCenter = 0, kRight = 1 };
constexpr int kMiddleMode = 1;
constexpr int kRightMode = 2;

}  // namespace

void dori_button_clicked(GtkWidget *, gpointer data) {
    switch (GPOINTER_TO_INT(data)) {
        case kCenter: dori_set_status(dori_ptr, kMiddleMode); break;
        case kRight: dori_set_status(dori_ptr, kRightMode); break;
        default: break;
    }
}

gint dori_window_delete(GtkWidget *, GdkEvent *, gpointer) {
    return FALSE;
}

void dori_window_destroy(GtkWidget *, gpointer) {
    gtk_main_quit();
}

int main(int argc, char **argv) {
    // The bridge first: without it nothing touches the display.
    dori_ptr = init_dori_bridge(1);
    if (dori_ptr == nullptr) {
        g_print("cannot build the bridge\n");
        return 0;
    }
    gtk_init(&argc, &argv);

    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (window == nullptr)
        return 0;
    gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_title(GTK_WINDOW(window), "dori");
    // Buttons large enough for a fingertip.
    gtk_window_set_default_size(GTK_WINDOW(window), 240, 80);
    gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    g_signal_connect(window, "delete-event", G_CALLBACK(dori_window_delete), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(dori_window_destroy), nullptr);

    // One row of two cells of equal size, each button filling its cell.
    GtkWidget *table = gtk_grid_new();
    if (table == nullptr)
        return 0;
    gtk_grid_set_column_homogeneous(GTK_GRID(table), TRUE);
    gtk_grid_set_row_homogeneous(GTK_GRID(table), TRUE);
    gtk_container_add(GTK_CONTAINER(window), table);

    GtkWidget *center = gtk_button_new_with_label("Center");
    if (center == nullptr)
        return 0;
    GtkWidget *right = gtk_button_new_with_label("Right");
    if (right == nullptr)
        return 0;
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

    gtk_widget_show(center);
    gtk_widget_show(right);
    gtk_widget_show(table);
    gtk_widget_show(window);

    gtk_main();

    close_dori_bridge(dori_ptr);  // a client leaves the file in place
    return 0;
}
