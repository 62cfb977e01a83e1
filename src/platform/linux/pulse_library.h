#pragma once

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/operation.h>
#include <pulse/stream.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>

#include "core/error.h"
#include "core/shared_library.h"

namespace sonvik::platform {

// The sound server's client library, taken the first time the program asks the audio system
// anything: the library and what it pulls in (D-Bus, the X client library, ...) are not
// needed before the first window.
struct PulseFunctions {
    static constexpr const char* soname = "libpulse.so.0";

    decltype(&::pa_threaded_mainloop_new) threaded_mainloop_new;
    decltype(&::pa_threaded_mainloop_free) threaded_mainloop_free;
    decltype(&::pa_threaded_mainloop_start) threaded_mainloop_start;
    decltype(&::pa_threaded_mainloop_stop) threaded_mainloop_stop;
    decltype(&::pa_threaded_mainloop_lock) threaded_mainloop_lock;
    decltype(&::pa_threaded_mainloop_unlock) threaded_mainloop_unlock;
    decltype(&::pa_threaded_mainloop_get_api) threaded_mainloop_get_api;
    decltype(&::pa_threaded_mainloop_set_name) threaded_mainloop_set_name;
    decltype(&::pa_context_new) context_new;
    decltype(&::pa_context_unref) context_unref;
    decltype(&::pa_context_connect) context_connect;
    decltype(&::pa_context_disconnect) context_disconnect;
    decltype(&::pa_context_get_state) context_get_state;
    decltype(&::pa_context_errno) context_errno;
    decltype(&::pa_context_set_state_callback) context_set_state_callback;
    decltype(&::pa_context_set_subscribe_callback) context_set_subscribe_callback;
    decltype(&::pa_context_subscribe) context_subscribe;
    decltype(&::pa_context_get_server_info) context_get_server_info;
    decltype(&::pa_context_get_source_info_list) context_get_source_info_list;
    decltype(&::pa_stream_new) stream_new;
    decltype(&::pa_stream_unref) stream_unref;
    decltype(&::pa_stream_connect_record) stream_connect_record;
    decltype(&::pa_stream_disconnect) stream_disconnect;
    decltype(&::pa_stream_get_state) stream_get_state;
    decltype(&::pa_stream_peek) stream_peek;
    decltype(&::pa_stream_drop) stream_drop;
    decltype(&::pa_stream_set_state_callback) stream_set_state_callback;
    decltype(&::pa_stream_set_read_callback) stream_set_read_callback;
    decltype(&::pa_operation_unref) operation_unref;
    decltype(&::pa_operation_cancel) operation_cancel;
    decltype(&::pa_strerror) strerror;
    decltype(&::pa_usec_to_bytes) usec_to_bytes;
    decltype(&::pa_sample_spec_valid) sample_spec_valid;
    decltype(&::pa_channel_map_compatible) channel_map_compatible;

    void bind(core::SharedLibrary& library) {
        library.bind(threaded_mainloop_new, "pa_threaded_mainloop_new")
            .bind(threaded_mainloop_free, "pa_threaded_mainloop_free")
            .bind(threaded_mainloop_start, "pa_threaded_mainloop_start")
            .bind(threaded_mainloop_stop, "pa_threaded_mainloop_stop")
            .bind(threaded_mainloop_lock, "pa_threaded_mainloop_lock")
            .bind(threaded_mainloop_unlock, "pa_threaded_mainloop_unlock")
            .bind(threaded_mainloop_get_api, "pa_threaded_mainloop_get_api")
            .bind(threaded_mainloop_set_name, "pa_threaded_mainloop_set_name")
            .bind(context_new, "pa_context_new")
            .bind(context_unref, "pa_context_unref")
            .bind(context_connect, "pa_context_connect")
            .bind(context_disconnect, "pa_context_disconnect")
            .bind(context_get_state, "pa_context_get_state")
            .bind(context_errno, "pa_context_errno")
            .bind(context_set_state_callback, "pa_context_set_state_callback")
            .bind(context_set_subscribe_callback, "pa_context_set_subscribe_callback")
            .bind(context_subscribe, "pa_context_subscribe")
            .bind(context_get_server_info, "pa_context_get_server_info")
            .bind(context_get_source_info_list, "pa_context_get_source_info_list")
            .bind(stream_new, "pa_stream_new")
            .bind(stream_unref, "pa_stream_unref")
            .bind(stream_connect_record, "pa_stream_connect_record")
            .bind(stream_disconnect, "pa_stream_disconnect")
            .bind(stream_get_state, "pa_stream_get_state")
            .bind(stream_peek, "pa_stream_peek")
            .bind(stream_drop, "pa_stream_drop")
            .bind(stream_set_state_callback, "pa_stream_set_state_callback")
            .bind(stream_set_read_callback, "pa_stream_set_read_callback")
            .bind(operation_unref, "pa_operation_unref")
            .bind(operation_cancel, "pa_operation_cancel")
            .bind(strerror, "pa_strerror")
            .bind(usec_to_bytes, "pa_usec_to_bytes")
            .bind(sample_spec_valid, "pa_sample_spec_valid")
            .bind(channel_map_compatible, "pa_channel_map_compatible");
    }
};

}  // namespace sonvik::platform
