// The GIO, GObject and GLib functions the platform code calls to talk D-Bus: the location engine's
// bus (Posix/Location) and the audio threads' real-time request (Posix/VU). They come from
// libgio-2.0, opened the first time one of them runs, with GObject's and GLib's functions found
// through its dependencies; a run that uses neither maps none of the three.
//
// GLib's headers stay for the types, constants and macros; a macro that expands to a call
// (G_VARIANT_TYPE's check, the type-checking casts, g_clear_object, g_autoptr) would reach the library
// behind the table's back, so code that calls through the table writes those calls out through it.
//
// Thread: any.
#pragma once

#include "shared/Runtime/Posix/SharedLibrary_Posix.h"

#include <gio/gio.h>

#define RUREZIZER_GIO_FUNCTIONS(X)                                                                             \
    X(g_bus_get_sync)                                                                                          \
    X(g_clear_error)                                                                                           \
    X(g_dbus_address_get_for_bus_sync)                                                                         \
    X(g_dbus_connection_call_sync)                                                                             \
    X(g_dbus_connection_close_sync)                                                                            \
    X(g_dbus_connection_new_for_address_sync)                                                                  \
    X(g_dbus_connection_set_exit_on_close)                                                                     \
    X(g_dbus_connection_signal_subscribe)                                                                      \
    X(g_dbus_connection_signal_unsubscribe)                                                                    \
    X(g_error_free)                                                                                            \
    X(g_free)                                                                                                  \
    X(g_idle_source_new)                                                                                       \
    X(g_main_context_new)                                                                                      \
    X(g_main_context_pop_thread_default)                                                                       \
    X(g_main_context_push_thread_default)                                                                      \
    X(g_main_context_unref)                                                                                    \
    X(g_main_loop_new)                                                                                         \
    X(g_main_loop_quit)                                                                                        \
    X(g_main_loop_run)                                                                                         \
    X(g_main_loop_unref)                                                                                       \
    X(g_object_unref)                                                                                          \
    X(g_source_attach)                                                                                         \
    X(g_source_set_callback)                                                                                   \
    X(g_source_unref)                                                                                          \
    X(g_variant_get)                                                                                           \
    X(g_variant_get_child_value)                                                                               \
    X(g_variant_get_string)                                                                                    \
    X(g_variant_is_of_type)                                                                                    \
    X(g_variant_lookup)                                                                                        \
    X(g_variant_new)                                                                                           \
    X(g_variant_new_string)                                                                                    \
    X(g_variant_new_uint32)                                                                                    \
    X(g_variant_type_checked_)                                                                                 \
    X(g_variant_unref)

namespace Rurezizer::posix {

struct GioFunctions {
    static constexpr const char* soname = "libgio-2.0.so.0";
    RUREZIZER_SHARED_LIBRARY_TABLE(RUREZIZER_GIO_FUNCTIONS)
};

// The table, or nullptr (logged once) when the library or any of its functions is missing.
inline const GioFunctions* gioFunctions() {
    return Runtime::posix::functionTable<GioFunctions>();
}

} // namespace Rurezizer::posix
