#pragma once

#include <memory>

#include "platform/key_store.h"

namespace sonvik::test {

// A fresh in-memory keychain for the current test.
inline std::shared_ptr<platform::MemoryKeyStore> install_memory_key_store() {
    auto store = std::make_shared<platform::MemoryKeyStore>();
    platform::install_key_store(store);
    return store;
}

}  // namespace sonvik::test
