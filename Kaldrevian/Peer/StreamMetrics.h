#pragma once
// The records live in Protocol, so the encoding side can use them below the peer.
#include "Kaldrevian/Protocol/StreamMetrics.h"
