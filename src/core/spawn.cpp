/*
 * Starts threads two ways: spawn hands the thread to its caller, while spawn_detached leaves it to
 * the worker set, which itself calls spawn.
 */
#include "core/spawn.h"

#include "core/workers.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace sonvik::core {

std::thread spawn(std::string name, std::function<void()> body) {
    try {
        return std::thread([name = std::move(name), body = std::move(body)] {
            // Linux keeps at most 15 characters of a thread name.
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            body();
        });
    } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
}

bool spawn_detached(std::string name, std::function<void()> body) {
    // The stop token is dropped here, so body gets no word of a stop through it.
    return workers().start(std::move(name), [body = std::move(body)](std::stop_token) { body(); });
}

}  // namespace sonvik::core
