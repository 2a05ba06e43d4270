// A screen that keeps to its layer: the session's shared state, the console, the quiz's data.
#include "question_screen/question_screen.hpp"
#include "screens/screens.hpp"
#include "session/quiz.hpp"
