// The wall around the sound edge, included by each of its headers: only main.cpp and the tests
// (whose libraries get the define from lumeks_sound) may reach the tone thread.
#pragma once

#ifndef LUMEKS_SOUND_EDGE
#error "the tone thread and the sound library are for main.cpp and the tests; the quiz sounds through Platform"
#endif
