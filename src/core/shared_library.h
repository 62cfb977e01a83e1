#pragma once

#include <string>

#include "core/error.h"

namespace sonvik::core {

// A shared library opened by the program when it first needs it, rather than by the dynamic
// loader before `main`: every library the loader maps makes each start slower, and the large
// ones (the HTTP stack, the recogniser's runtime, the audio-file reader) are needed only once a
// request, a model or a file comes along. The library is found as the loader would find it
// (the program's run path, then the system's directories) and stays loaded until the process
// ends, so the functions taken from it never dangle.
class SharedLibrary {
public:
    static Result<SharedLibrary> open(const char* soname);

    // Points `slot` at the function `name`. The first failure is kept, and later binds are
    // skipped, so a table of functions is filled with one check at the end (`status()`).
    template <typename Function>
    SharedLibrary& bind(Function*& slot, const char* name) {
        slot = reinterpret_cast<Function*>(symbol(name));
        return *this;
    }
    const Status& status() const { return status_; }

private:
    SharedLibrary(void* handle, std::string soname) : handle_(handle), soname_(std::move(soname)) {}
    void* symbol(const char* name);

    void* handle_ = nullptr;
    std::string soname_;
    Status status_;
};

// The table of a library's functions, filled from the library the first time it is asked for,
// on whichever thread asks first; later calls return the same table, or the same error.
// `Functions` names its library (`static constexpr const char* soname`) and binds each of its
// members in `void bind(SharedLibrary&)`, which SONVIK_LIBRARY_FUNCTIONS writes.
template <typename Functions>
const Result<Functions>& load_once() {
    static const Result<Functions> table = []() -> Result<Functions> {
        auto library = SharedLibrary::open(Functions::soname);
        if (!library)
            return failed(library);
        Functions functions{};
        functions.bind(*library);
        if (!library->status())
            return fail(library->status().error());
        return functions;
    }();
    return table;
}

}  // namespace sonvik::core

// The members of a function table and the `bind` that fills them, from one list that names
// each function once: `LIST(F)` applies `F` to the name of every function, as in
//     #define SONVIK_SNDFILE_FUNCTIONS(F) F(sf_open) F(sf_close)
//     struct SndfileFunctions {
//         static constexpr const char* soname = "libsndfile.so.1";
//         SONVIK_LIBRARY_FUNCTIONS(SONVIK_SNDFILE_FUNCTIONS)
//     };
// Each member bears the function's own name, its type is that of the function's declaration
// and it is bound to the symbol of that name, so a member cannot be bound to another
// function's symbol. A call reads as the plain call: `functions.sf_open(...)`.
#define SONVIK_LIBRARY_FUNCTIONS(LIST)                  \
    LIST(SONVIK_LIBRARY_FUNCTION_MEMBER)                \
    void bind(::sonvik::core::SharedLibrary& library) { \
        LIST(SONVIK_LIBRARY_FUNCTION_BIND)              \
    }
#define SONVIK_LIBRARY_FUNCTION_MEMBER(name) decltype(&::name) name = nullptr;
#define SONVIK_LIBRARY_FUNCTION_BIND(name) library.bind(name, #name);
