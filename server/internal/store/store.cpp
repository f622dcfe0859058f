// The storage interface is header-only; this unit checks that the headers stand alone.
#include "server/internal/store/store.h"
