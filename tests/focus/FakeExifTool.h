#pragma once

// Stand-ins for the exiftool program: small shell scripts a test writes into
// its own folder. Each ends in exec, so the process the runner started is the
// one that sleeps or prints, and a kill reaches it.

#include "fixtures/TempDir.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace quillmere::testing {

// Quotes text for the shell, single quotes and all.
inline std::string shellQuoted(const std::string &text)
{
    std::string quoted = "'";
    for (char c : text)
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    return quoted + "'";
}

// Writes an executable script "#!/bin/sh" + body at path.
inline std::filesystem::path writeScript(const std::filesystem::path &path, const std::string &body)
{
    writeFile(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

// A fake that records its run (one line per run in runs.log, its arguments
// one per line in args.log, its pid in pid.log), then replaces itself with
// `tail` (a command line run by exec).
struct FakeExifTool {
    std::filesystem::path folder;
    std::filesystem::path program;

    FakeExifTool(const std::filesystem::path &dir, const std::string &tail) : folder(dir)
    {
        std::filesystem::create_directories(folder);
        program = writeScript(folder / "exiftool",
                              "echo run >> " + shellQuoted((folder / "runs.log").string())
                                  + "\nprintf '%s\\n' \"$@\" > " + shellQuoted((folder / "args.log").string())
                                  + "\necho $$ > " + shellQuoted((folder / "pid.log").string()) + "\nexec " + tail);
    }

    // A fake that prints the file's bytes and exits 0.
    static FakeExifTool printing(const std::filesystem::path &dir, const std::string &output)
    {
        writeFile(dir / "output.json", output);
        return FakeExifTool(dir, "cat " + shellQuoted((dir / "output.json").string()));
    }

    int runs() const
    {
        std::ifstream in(folder / "runs.log");
        int count = 0;
        std::string line;
        while (std::getline(in, line))
            ++count;
        return count;
    }
    std::string arguments() const
    {
        return std::filesystem::exists(folder / "args.log") ? readFile(folder / "args.log") : "";
    }
    int pid() const { return std::stoi(readFile(folder / "pid.log")); }
};

} // namespace quillmere::testing
