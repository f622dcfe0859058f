// The domain records shared by every server subsystem (see codec.h for the JSON mapping).
#pragma once

#include "server/internal/models/catalog.h"
#include "server/internal/models/codec.h"
#include "server/internal/models/fleet.h"
#include "server/internal/models/identity.h"
