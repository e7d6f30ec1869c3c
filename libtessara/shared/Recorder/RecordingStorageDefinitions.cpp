#include "shared/Recorder/RecordingStorageDefinitions.h"
