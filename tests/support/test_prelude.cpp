// The object the test programs' precompiled header is built beside (tests/support/test_prelude.h).
