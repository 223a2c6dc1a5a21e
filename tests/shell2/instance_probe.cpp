// Starts like the launcher does: the single-instance decision first, then its log line and (when
// KELVANE_PROBE_WINDOW is set) a window. The running instance appends each second start it is
// handed to KELVANE_PROBE_RECORD as one JSON line {"argv": [...], "cwd": "..."}.
#include "kelvane/core/json.hpp"
#include "kelvane/shell/single_instance.hpp"
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtk/gtk.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    auto guard = kelvane::shell::ensure_single_instance("cc.kelvane.launcher.community", argc, argv);
    if (!guard) {
        std::fprintf(stderr, "single instance: %s\n", guard.error().message.c_str());
        return 101;
    }
    if (const char* log = std::getenv("KELVANE_PROBE_LOG"))
        std::ofstream(log, std::ios::app) << "started\n";
    if (std::getenv("KELVANE_PROBE_WINDOW")) {
        if (!gtk_init_check(&argc, &argv)) {
            std::fprintf(stderr, "no display\n");
            return 1;
        }
        gtk_widget_show(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    }
    std::string record = std::getenv("KELVANE_PROBE_RECORD") ? std::getenv("KELVANE_PROBE_RECORD") : "/dev/null";
    (*guard)->start([record](std::vector<std::string> args, std::string cwd) {
        std::ofstream(record, std::ios::app) << kelvane::to_json_text(kelvane::json { { "argv", args }, { "cwd", cwd } })
                                             << "\n";
    });
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;)
        ::pause();
}
