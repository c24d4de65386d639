#pragma once

// The shared library is built with every symbol hidden; what its users may
// call is marked with this. On ELF the same attribute serves building and
// using the library.
#define QUILLMERE_RAWKIT_EXPORT __attribute__((visibility("default")))
