// Leak-report settings built into the sanitized (debug) program. Caches that
// system libraries keep for the life of the process are not leaks of ours:
// without this, LeakSanitizer's report on them makes every quit of the debug
// program end with a failure status. The test programs carry the same list.
// The sanitizer runtime looks this function up only in sanitized builds.

extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libfontconfig\n"
           "leak:libdbus\n"
           "leak:CRYPTO_zalloc\n"
           "leak:libcrypto.so\n";
}
