// Defaults of the full-frame records.
#include "analyses/FullFrameSetLines.h"
#include "analyses/FullFrameUnit.h"

// Resets either options record to its default member values by assigning a fresh one.
void DefaultDetectionOptions(TFullFrameDetectionOptions& options) { options = TFullFrameDetectionOptions(); }

void DefaultFullFrameOptions(TFullFrameOptions& options) { options = TFullFrameOptions(); }
