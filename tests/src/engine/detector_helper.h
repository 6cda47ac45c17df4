#pragma once

#include "speech/detector.h"

namespace parlivo::test {

// A voice-activity detector that calls every frame speech.
DetectorFactory all_speech();

}  // namespace parlivo::test
