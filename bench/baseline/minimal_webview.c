/* The baseline for start-up and memory figures: the smallest GTK 4 + WebKitGTK 6 program that
 * shows one static page. When the page has painted its first frame it changes its title; the
 * program then writes the milliseconds since it started to the file named by
 * IVRA_BENCH_FIRST_PAINT_FILE. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <webkit/webkit.h>

static struct timespec started;

static double elapsed_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - started.tv_sec) * 1000.0 + (now.tv_nsec - started.tv_nsec) / 1e6;
}

static void on_title(WebKitWebView* view, GParamSpec* spec, gpointer data) {
  const char* title = webkit_web_view_get_title(view);
  const char* path = getenv("IVRA_BENCH_FIRST_PAINT_FILE");
  if (!title || g_strcmp0(title, "painted") != 0 || !path) return;
  FILE* out = fopen(path, "w");
  if (out) {
    fprintf(out, "%.1f\n", elapsed_ms());
    fclose(out);
  }
}

static void on_activate(GtkApplication* app, gpointer data) {
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 820);
  GtkWidget* view = webkit_web_view_new();
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), NULL);
  gtk_window_set_child(GTK_WINDOW(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<!DOCTYPE html><html><body style='background:#FFFCF5'>"
                            "<div style='font:900 18px sans-serif'>BASELINE</div>"
                            "<script>requestAnimationFrame(() => requestAnimationFrame(() => "
                            "{ document.title = 'painted'; }));</script></body></html>",
                            "about:blank");
  gtk_window_present(GTK_WINDOW(window));
}

int main(int argc, char** argv) {
  clock_gettime(CLOCK_MONOTONIC, &started);
  GtkApplication* app = gtk_application_new("app.ivra.bench.baseline", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), NULL);
  int status = g_application_run(G_APPLICATION(app), 0, NULL);
  g_object_unref(app);
  return status;
}
