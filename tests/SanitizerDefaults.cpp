// Sanitizer settings built into every test program. ctest hands a test its
// environment as one list, and a list cannot carry these reliably through
// test discovery; built in, they hold however a test program is started.
// The sanitizer runtimes look these functions up only in sanitized builds.

extern "C" {

// Caches that system libraries keep for the life of the process. OpenSSL
// keeps per-thread state that it frees through thread-exit handlers; pool
// threads still alive at process exit hold it.
const char *__lsan_default_suppressions()
{
    return "leak:libfontconfig\n"
           "leak:libdbus\n"
           "leak:CRYPTO_zalloc\n"
           "leak:libcrypto.so\n";
}

// Undefined behaviour fails the test instead of scrolling past.
const char *__ubsan_default_options()
{
    return "print_stacktrace=1:halt_on_error=1";
}

const char *__asan_default_options()
{
    return "detect_leaks=1:abort_on_error=0";
}
}
