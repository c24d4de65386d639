// Another instance trying to open a shoot: runs the real opening of the
// folder given as its first argument and says how it ended on standard
// output. Exit status 0 when the shoot opened, 3 when it was refused as open
// elsewhere, 4 for any other failure, 2 for a bad command line.
//
// With "--hold" as the second argument an opened shoot stays open, its
// session lock held, until standard input ends; "holding" on standard error
// says when that has begun.

#include "platform/ErrorVariant.h"
#include "projects/ProjectService.h"

#include <cstdio>
#include <cstring>
#include <variant>

int main(int argc, char **argv)
{
    using namespace quillmere;
    const bool hold = argc == 3 && std::strcmp(argv[2], "--hold") == 0;
    if (argc != 2 && !hold)
        return 2;
    const CancelToken cancel;
    auto opened = ProjectService::open(
        argv[1], std::nullopt, [](const ProjectOpenUpdate &) {}, cancel);
    if (opened) {
        std::puts("opened");
        std::fflush(stdout);
        if (hold) {
            std::fputs("holding\n", stderr);
            std::fflush(stderr);
            while (std::fgetc(stdin) != EOF) {
            }
        }
        (void)opened->database->close();
        return 0;
    }
    std::puts(errorMessage(opened.error()).toUtf8().constData());
    const auto *refusal = std::get_if<StorageManagerError>(&opened.error());
    return refusal && refusal->code == StorageManagerError::Code::projectBusy ? 3 : 4;
}
