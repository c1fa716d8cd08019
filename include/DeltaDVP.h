#ifndef DELTADVP_H
#define DELTADVP_H

// Hosts written against the first packages include <DeltaDVP.h>; the interface itself lives in
// <deltadvp/DeltaDVP.h>.
#include "deltadvp/DeltaDVP.h"

#endif // DELTADVP_H
