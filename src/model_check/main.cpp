// Loads a speech model once and says whether it loaded: exit status 0, or 1 with the reason
// on standard error; 2 (wrong arguments) and 3 (the asking program is gone) say nothing about
// the model. The recogniser library ends the process on some broken models, so the
// program runs this in a child process before it trusts a model it has not loaded before.
//
//   sonvik-model-check MODEL_DIR MODEL_FILE TOKENS_FILE

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "asr/sense_voice_backend.h"

int main(int argc, char** argv) {
    // The program that asked names itself: when it ends (killed, crashed), so does this
    // check, which nobody would wait for any more. One that ended before this line ran has
    // handed the check to another parent already.
    if (const char* parent = std::getenv("SONVIK_MODEL_CHECK_PARENT")) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (std::to_string(::getppid()) != parent)
            return 3;
    }
    if (argc != 4) {
        std::fprintf(stderr, "usage: sonvik-model-check MODEL_DIR MODEL_FILE TOKENS_FILE\n");
        return 2;
    }
    auto backend = sonvik::asr::SenseVoiceBackend::from_paths(argv[1], argv[2], argv[3]);
    if (!backend) {
        std::fprintf(stderr, "%s\n", backend.error().chain().c_str());
        return 1;
    }
    return 0;
}
