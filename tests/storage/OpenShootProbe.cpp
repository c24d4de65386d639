// Another instance trying to open a shoot: runs the real opening of the
// folder given as its one argument and says how it ended on standard
// output. Exit status 0 when the shoot opened, 3 when it was refused as open
// elsewhere, 4 for any other failure, 2 for a bad command line.

#include "platform/ErrorVariant.h"
#include "projects/ProjectService.h"

#include <cstdio>
#include <variant>

int main(int argc, char **argv)
{
    using namespace quillmere;
    if (argc != 2)
        return 2;
    const CancelToken cancel;
    auto opened = ProjectService::open(
        argv[1], std::nullopt, [](const ProjectOpenUpdate &) {}, cancel);
    if (opened) {
        std::puts("opened");
        (void)opened->database->close();
        return 0;
    }
    std::puts(errorMessage(opened.error()).toUtf8().constData());
    const auto *refusal = std::get_if<StorageManagerError>(&opened.error());
    return refusal && refusal->code == StorageManagerError::Code::projectBusy ? 3 : 4;
}
