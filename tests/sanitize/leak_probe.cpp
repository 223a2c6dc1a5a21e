// Forgets one allocation made through GLib in a function of ours, chosen by its one argument:
// "text" (g_strdup), "record" (g_new0) or "object" (g_object_new). The sanitizer run's leak check
// must report each.
#include <glib-object.h>
#include <string_view>

namespace {

struct Record {
    int id;
    char name[40];
};

// noinline: the function's own name must stand in the leak's stack.
[[gnu::noinline]] void forget_copied_text()
{
    gchar* text = g_strdup("a copy the caller never frees");
    g_assert(text);
}

[[gnu::noinline]] void forget_zeroed_record()
{
    Record* record = g_new0(Record, 1);
    record->id = 7;
}

[[gnu::noinline]] void forget_object_reference()
{
    GObject* object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
    g_assert(G_IS_OBJECT(object));
}

// Overwrites the stack the functions above used, so no stale copy of a pointer keeps a block
// reachable.
[[gnu::noinline]] void scrub_stack()
{
    volatile char scratch[16384];
    for (auto& c : scratch)
        c = 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string_view kind = argc == 2 ? argv[1] : "";
    if (kind == "text")
        forget_copied_text();
    else if (kind == "record")
        forget_zeroed_record();
    else if (kind == "object")
        forget_object_reference();
    else
        return 2;
    scrub_stack();
    return 0;
}
