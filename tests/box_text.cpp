// Loaded into the program by GTK itself (GTK_MODULES): appends the text of every message box the
// program shows to the file that QUILLMAR_BOX_TEXT names, one line each, so that a test that meets
// a box it did not expect can say what the box said.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

static gboolean write_box_text(GSignalInvocationHint*, guint, const GValue* values, gpointer) {
    GObject* widget = static_cast<GObject*>(g_value_get_object(&values[0]));
    const char* path = getenv("QUILLMAR_BOX_TEXT");
    if (!path || !GTK_IS_MESSAGE_DIALOG(widget)) return TRUE;
    FILE* file = fopen(path, "a");
    if (!file) return TRUE;
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(widget));
    GList* children = gtk_container_get_children(GTK_CONTAINER(area));
    const char* separator = "";
    for (GList* child = children; child; child = child->next)
        if (GTK_IS_LABEL(child->data) && gtk_widget_get_visible(GTK_WIDGET(child->data))) {
            fprintf(file, "%s%s", separator, gtk_label_get_text(GTK_LABEL(child->data)));
            separator = " ";
        }
    fputc('\n', file);
    g_list_free(children);
    fclose(file);
    return TRUE;
}

extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) {
    // A signal exists once its class does.
    g_type_class_ref(GTK_TYPE_WIDGET);
    g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, write_box_text, nullptr,
                               nullptr);
}
