// The audio module's entry: the program opens this library the first time it asks the audio
// system something (core/shared_library.h) and takes its host from here.
#include "platform/qt_audio_host.h"

extern "C" __attribute__((visibility("default"))) sonvik::platform::AudioHost*
sonvik_create_qt_audio_host() {
    return new sonvik::platform::QtAudioHost();
}
