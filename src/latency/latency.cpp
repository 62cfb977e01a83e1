#include "latency/latency.h"

#include <chrono>

#include "logger.h"

namespace sonvik::latency {

namespace {

const logger::Target LOG{"sonvik::latency"};

}  // namespace

void mark(std::string_view step) {
    using namespace std::chrono;
    auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    LOG.debug("{} {}.{:03}", step, us / 1000, us % 1000);
}

bool marking() {
    return logger::get("sonvik::latency")->should_log(spdlog::level::debug);
}

}  // namespace sonvik::latency
