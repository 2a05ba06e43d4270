// A screen that reaches past the Platform seam for the tone thread.
#include "screens/screens.hpp"
#include "console/sound/tone_player.hpp"
