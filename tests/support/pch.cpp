// Holds the precompiled test headers that every test program reuses.
