#include "engine/core/ports.hpp"

// Interfaces only; this unit anchors the library so it always has a source.
