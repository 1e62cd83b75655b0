// Marks the definitions of the public C interface; everything else in the library stays hidden
// (the build uses -fvisibility=hidden and a version script made from src/exports.txt).
#pragma once

#include "qevaapi.h"

#define QEVA_VISIBLE __attribute__((visibility("default")))
#define QEVA_API extern "C" QEVA_VISIBLE
