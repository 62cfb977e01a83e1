/*
 * Names in one list the libpulse functions the program takes at run time, and hands that list to
 * the shared-library macro inside a struct that also carries the library's file name. The pulse
 * headers supply the types and declarations that the entries are checked against. A function
 * missing from the list is not part of the struct, so a new call starts with a new entry here.
 */
#pragma once

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/stream.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>

#include "core/error.h"
#include "core/shared_library.h"

namespace sonvik::platform::linux_desktop {

// The sound server's client library, taken the first time the program asks the audio system
// anything: the library and what it pulls in (D-Bus, the X client library, ...) are not
// needed before the first window.
#define SONVIK_PULSE_FUNCTIONS(F)        \
    F(pa_threaded_mainloop_new)          \
    F(pa_threaded_mainloop_free)         \
    F(pa_threaded_mainloop_start)        \
    F(pa_threaded_mainloop_stop)         \
    F(pa_threaded_mainloop_lock)         \
    F(pa_threaded_mainloop_unlock)       \
    F(pa_threaded_mainloop_get_api)      \
    F(pa_threaded_mainloop_in_thread)    \
    F(pa_context_new)                    \
    F(pa_context_unref)                  \
    F(pa_context_connect)                \
    F(pa_context_disconnect)             \
    F(pa_context_get_state)              \
    F(pa_context_errno)                  \
    F(pa_context_set_state_callback)     \
    F(pa_context_set_subscribe_callback) \
    F(pa_context_subscribe)              \
    F(pa_context_get_server_info)        \
    F(pa_context_get_source_info_list)   \
    F(pa_context_get_sink_info_list)     \
    F(pa_context_set_sink_mute_by_name)  \
    F(pa_stream_new)                     \
    F(pa_stream_unref)                   \
    F(pa_stream_connect_record)          \
    F(pa_stream_disconnect)              \
    F(pa_stream_get_state)               \
    F(pa_stream_peek)                    \
    F(pa_stream_drop)                    \
    F(pa_stream_set_state_callback)      \
    F(pa_stream_set_read_callback)       \
    F(pa_operation_unref)                \
    F(pa_operation_cancel)               \
    F(pa_strerror)                       \
    F(pa_usec_to_bytes)                  \
    F(pa_sample_spec_valid)              \
    F(pa_channel_map_compatible)

struct PulseFunctions {
    // The name carries the ABI number 0, which the headers above must match. The plain
    // `libpulse.so` usually comes only with development packages, so a user's machine may lack it.
    static constexpr const char* soname = "libpulse.so.0";
    // The list is passed by name, without arguments, so that the receiving macro can supply its
    // own F and apply it to each entry, pa_context_new for one. The list must therefore still be
    // defined here.
    SONVIK_LIBRARY_FUNCTIONS(SONVIK_PULSE_FUNCTIONS)
};

#undef SONVIK_PULSE_FUNCTIONS

}  // namespace sonvik::platform::linux_desktop
