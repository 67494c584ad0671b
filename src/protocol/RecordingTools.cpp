/*
 * Defines the interface's virtual destructor, so drivers can be deleted through a base pointer.
 */
#include "protocol/RecordingTools.h"

RecordingTools::~RecordingTools() = default;
