#pragma once
// The task manager is declared with tasks; this header exists for callers that
// include it by its own name.
#include <umo/task.h>
