// The one source of a library that exists only to compile a precompiled
// header that other targets reuse.
