// The owner of the precompiled header every test target shares; it has no code of its own.
