// A thread that re-attaches to a finalizing interpreter is ended with
// pthread_exit, which unwinds its stack as an exception of type
// abi::__forced_unwind. Every handler that can meet it rethrows it.
#pragma once

#include <cxxabi.h>

// That unwinding carries no exception object, so UBSan's null check takes the
// binding of its handler's reference for a reference to null.
#define QV_HANDLES_FORCED_UNWIND [[gnu::no_sanitize("null")]]
