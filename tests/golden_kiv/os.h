// The few operating-system services the fixture and the golden store need
// beyond the process library, in one include: the home and its marker
// (home.h), removing a tree (removal.h), files, the environment and the
// standard streams (system_io.h).
#pragma once

#include "home.h"
#include "removal.h"
#include "system_io.h"
