// Tests that look a host name up (server links by name, the MQTT client's broker) go through
// glibc's asynchronous lookup, whose helper thread starts outside ThreadSanitizer's view and
// crashes that runtime. Such tests skip themselves there; the normal and AddressSanitizer runs
// cover them.
#pragma once

#include <gtest/gtest.h>

#if defined(__SANITIZE_THREAD__)
#define SKIP_ASYNC_LOOKUP_UNDER_TSAN() GTEST_SKIP() << "getaddrinfo_a under ThreadSanitizer"
#else
#define SKIP_ASYNC_LOOKUP_UNDER_TSAN() (void)0
#endif
