// X11 server time.
#include "desktop/framework/gtk/x11.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace tessary::desktop::framework::gtk {

guint32 ServerTime(GtkWidget* widget) {
#ifdef GDK_WINDOWING_X11
  if (GdkWindow* window = gtk_widget_get_window(widget); window != nullptr && GDK_IS_X11_WINDOW(window))
    return gdk_x11_get_server_time(window);
#endif
  return GDK_CURRENT_TIME;
}

}  // namespace tessary::desktop::framework::gtk
