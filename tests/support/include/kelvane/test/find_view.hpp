#pragma once
// For the probes built into test copies of the launcher: the window's web view, found by walking
// the widget tree (the shell keeps it to itself).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace kelvane::test {

inline WebKitWebView* find_view(GtkWidget* widget)
{
    if (WEBKIT_IS_WEB_VIEW(widget))
        return WEBKIT_WEB_VIEW(widget);
    if (!GTK_IS_CONTAINER(widget))
        return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    WebKitWebView* found = nullptr;
    for (GList* c = children; c && !found; c = c->next)
        found = find_view(GTK_WIDGET(c->data));
    g_list_free(children);
    return found;
}

} // namespace kelvane::test
