// The reference for the window benchmark: a bare GTK window with a WebKit web
// view showing a one-line page, measured the same way as the program: the
// same window size, the same engine settings (one web process for the one
// window), the same first-paint script.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "platform/webview/bridge_script.hpp"

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 720);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  static bool done = false;
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer) {
                     if (e != WEBKIT_LOAD_FINISHED || done) return;
                     done = true;
                     webkit_web_view_call_async_javascript_function(
                         v, halvorstine::webview::kFirstPaintScript, -1, nullptr, nullptr, nullptr, nullptr,
                         [](GObject* src, GAsyncResult* res, gpointer) {
                           JSCValue* value =
                               webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
                           if (value && jsc_value_is_number(value))
                             std::printf("first-paint %.1f\n", jsc_value_to_double(value));
                           std::fflush(stdout);
                           if (value) g_object_unref(value);
                         },
                         nullptr);
                   }),
                   nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<!doctype html><title>Reference</title>"
                            "<body style='background:#070710;color:#00ff9f'>Reference page</body>",
                            "about:blank");
  gtk_widget_show_all(window);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_main();
  return 0;
}
