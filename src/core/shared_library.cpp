#include "core/shared_library.h"

#include <dlfcn.h>

namespace sonvik::core {

namespace {

std::string loader_error() {
    const char* text = dlerror();
    return text ? text : "unknown error";
}

}  // namespace

Result<SharedLibrary> SharedLibrary::open(const char* soname) {
    // Functions bound on first call, as the loader would have; local symbols, so nothing loaded
    // later binds to this library's names by accident.
    void* handle = dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
    if (!handle)
        return fail("无法加载 {}: {}", soname, loader_error());
    return SharedLibrary(handle, soname);
}

void* SharedLibrary::symbol(const char* name) {
    if (!status_)
        return nullptr;
    dlerror();
    void* address = dlsym(handle_, name);
    if (!address)
        status_ = fail("{} 中缺少 {}: {}", soname_, name, loader_error());
    return address;
}

}  // namespace sonvik::core
