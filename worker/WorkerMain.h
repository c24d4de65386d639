#pragma once

namespace quillmere::worker {

// One whole run: checks the request and standard input, decodes with LibRaw
// and writes the header and pixels to standard output. Returns the exit status.
int workerMain(int argc, const char *const *argv);

} // namespace quillmere::worker
