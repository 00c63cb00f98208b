// A test peer for the browser tests: a small window that offers files as a
// text/uri-list drag (as file managers do) and drags them, through the XTest
// extension, onto a point of the screen where the program's window is.
//
// usage: drag_source <x> <y> <drop x> <drop y> <file>...
// Exit code 0 once the drag has ended, 1 on a timeout.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Drag {
  std::vector<std::string> uris;
  int x, y, drop_x, drop_y;
  int step = 0;
  bool ended = false;
  Display* display = nullptr;
};

void move(Drag& d, int x, int y) {
  XTestFakeMotionEvent(d.display, -1, x, y, CurrentTime);
  XFlush(d.display);
}

gboolean tick(gpointer data) {
  auto& d = *static_cast<Drag*>(data);
  const int steps = 20;
  const int sx = d.x + 40, sy = d.y + 40;
  if (d.step == 0) {
    move(d, sx, sy);
  } else if (d.step == 1) {
    XTestFakeButtonEvent(d.display, 1, True, CurrentTime);
    XFlush(d.display);
  } else if (d.step < 2 + steps) {
    int i = d.step - 1;
    move(d, sx + (d.drop_x - sx) * i / steps, sy + (d.drop_y - sy) * i / steps);
  } else if (d.step < 2 + steps + 5) {
    move(d, d.drop_x + (d.step % 2), d.drop_y);  // linger so the target sees motion
  } else if (d.step == 2 + steps + 5) {
    XTestFakeButtonEvent(d.display, 1, False, CurrentTime);
    XFlush(d.display);
  } else if (d.ended || d.step > 2 + steps + 5 + 200) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  ++d.step;
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 6) return 2;
  Drag d;
  d.x = std::atoi(argv[1]);
  d.y = std::atoi(argv[2]);
  d.drop_x = std::atoi(argv[3]);
  d.drop_y = std::atoi(argv[4]);
  for (int i = 5; i < argc; ++i) {
    gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
    d.uris.emplace_back(uri);
    g_free(uri);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 80, 80);
  gtk_window_move(GTK_WINDOW(window), d.x, d.y);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* sel, guint, guint, gpointer p) {
                     auto& drag = *static_cast<Drag*>(p);
                     std::vector<gchar*> list;
                     for (auto& u : drag.uris) list.push_back(u.data());
                     list.push_back(nullptr);
                     gtk_selection_data_set_uris(sel, list.data());
                   }),
                   &d);
  g_signal_connect(box, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer p) {
                     static_cast<Drag*>(p)->ended = true;
                   }),
                   &d);
  gtk_widget_show_all(window);
  d.display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  g_timeout_add(300, [](gpointer p) -> gboolean {
    g_timeout_add(50, tick, p);
    return G_SOURCE_REMOVE;
  }, &d);
  gtk_main();
  return d.ended ? 0 : 1;
}
