// What the GTK backend needs of X11 itself, kept apart because Xlib's
// headers define macros (Status, among others) that clash with ours.
#pragma once

#include <gtk/gtk.h>

namespace tessary::desktop::framework::gtk {

// The X server's time for the widget's window, so the window manager takes
// a request made now for a fresh one of the user's; GDK_CURRENT_TIME where
// the display is not X11 or the widget has no window yet.
guint32 ServerTime(GtkWidget* widget);

}  // namespace tessary::desktop::framework::gtk
