/*
 * Checks `scrub_bundle_env`, both on a process spec and on a plain list of "NAME=value" entries.
 * For a spec, the 27 bundle names are appended to unset_env after the entries already there, and
 * set_env loses any pair naming one of them. For a list, entries are dropped only on an exact name
 * match.
 */
#include "kelvane/compat/env.hpp"
#include <gtest/gtest.h>

namespace kelvane::compat {
namespace {

    // The 27 names, in the order they must be appended.
    const std::vector<std::string> kExpectedOrder = {
        "LD_LIBRARY_PATH",
        "LD_PRELOAD",
        "PYTHONHOME",
        "PYTHONPATH",
        "PYTHONDONTWRITEBYTECODE",
        "ARGV0",
        "OWD",
        "GDK_BACKEND",
        "GDK_PIXBUF_MODULE_FILE",
        "GTK_THEME",
        "GTK_PATH",
        "GTK_DATA_PREFIX",
        "GTK_EXE_PREFIX",
        "GTK_IM_MODULE_FILE",
        "WEBKIT_DISABLE_DMABUF_RENDERER",
        "XDG_DATA_DIRS",
        "GIO_EXTRA_MODULES",
        "GST_PLUGIN_SYSTEM_PATH_1_0",
        "GST_PLUGIN_PATH",
        "GST_PLUGIN_PATH_1_0",
        "GST_PLUGIN_SCANNER",
        "GST_PLUGIN_SCANNER_1_0",
        "GST_PTP_HELPER_1_0",
        "GST_REGISTRY_REUSE_PLUGIN_SCANNER",
        "GSETTINGS_SCHEMA_DIR",
        "WEBKIT_EXEC_PATH",
        "APPDIR",
    };

    TEST(ScrubBundleEnv, RemovesThe27InOrderAndOverridesValuesTheCommandSets)
    {
        ProcessSpec spec;
        spec.unset_env = { "MY_OWN" };
        spec.set_env = { { "WINEPREFIX", "/p" }, { "LD_PRELOAD", "/evil.so" }, { "APPDIR", "/bundle" } };
        scrub_bundle_env(spec);
        // A second call must neither append the names again nor change set_env.
        scrub_bundle_env(spec); // twice: no duplicates

        std::vector<std::string> expected = { "MY_OWN" };
        expected.insert(expected.end(), kExpectedOrder.begin(), kExpectedOrder.end());
        EXPECT_EQ(spec.unset_env, expected);
        // LD_PRELOAD and APPDIR are scrubbed names, so those pairs are dropped and only WINEPREFIX
        // remains.
        ASSERT_EQ(spec.set_env.size(), 1u);
        EXPECT_EQ(spec.set_env[0].first, "WINEPREFIX");
    }

    TEST(ScrubBundleEnv, EnvironmentListLosesOnlyExactNames)
    {
        // The names are compared before "=", or the whole entry when there is none. So "APPDIR"
        // and the empty-valued GST_PLUGIN_PATH go, while LD_LIBRARY_PATH_EXTRA and XDG_DATA_HOME
        // stay in their order.
        std::vector<std::string> env = { "PATH=/usr/bin", "LD_LIBRARY_PATH=/bundle/lib", "LD_LIBRARY_PATH_EXTRA=x",
            "XDG_DATA_DIRS=/bundle/share", "XDG_DATA_HOME=/home/p/.local/share", "APPDIR", "GST_PLUGIN_PATH=" };
        scrub_bundle_env(env);
        EXPECT_EQ(env, (std::vector<std::string> { "PATH=/usr/bin", "LD_LIBRARY_PATH_EXTRA=x", "XDG_DATA_HOME=/home/p/.local/share" }));
    }

} // namespace
} // namespace kelvane::compat
