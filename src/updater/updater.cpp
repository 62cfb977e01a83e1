#include "updater/updater.h"

#include "logger.h"

namespace sonvik::updater {

namespace {
const logger::Target LOG{"sonvik::updater"};
}

core::Locked<UpdateState> UPDATE_STATE;

// The updater has no start-up task of its own yet.
void run_startup_hooks() {}

void init() {
    auto state = UPDATE_STATE.lock();
    state->ui_requests.clear();
    state->dirty = false;
}

// There is no release feed to ask yet; a check is recorded and nothing else happens.
void begin_check(bool user_initiated) { LOG.debug("update check requested (user: {})", user_initiated); }

}  // namespace sonvik::updater
