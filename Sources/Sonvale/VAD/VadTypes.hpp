#pragma once
// The detector's value types in one include.

#include "Sonvale/VAD/VadConfig.hpp"
#include "Sonvale/VAD/VadError.hpp"
#include "Sonvale/VAD/VadResult.hpp"
#include "Sonvale/VAD/VadSegment.hpp"
#include "Sonvale/VAD/VadSegmentationConfig.hpp"
#include "Sonvale/VAD/VadState.hpp"
#include "Sonvale/VAD/VadStreamEvent.hpp"
#include "Sonvale/VAD/VadStreamResult.hpp"
#include "Sonvale/VAD/VadStreamState.hpp"
