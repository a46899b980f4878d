// The tests write profiles with mkprofile's own writer.
#pragma once

#include "../../tools/ProfileWriter.h"

namespace ts {
using namespace profilewriter;
}  // namespace ts
