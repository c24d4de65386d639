// A second installing process for the installer tests: installs the plug-in
// package at argv[1] below the Application Support folder argv[2] and
// prints the prepared Quillmere.lrplugin folder. With "--hold", it says "staged" on standard
// error just before its publishing rename and waits for a line on standard
// input, so that a test can line two of these up at the rename.

#include "handoff/LightroomPluginInstaller.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

int main(int argc, char **argv)
{
    using quillmere::LightroomPluginInstaller;
    if (argc < 3) {
        std::cerr << "usage: PluginInstallRacer <package> <support> [--hold]\n";
        return 2;
    }
    const bool hold = argc > 3 && std::strcmp(argv[3], "--hold") == 0;
    const auto exclusive = LightroomPluginInstaller::exclusiveRename();
    const auto rename = [&](int folder, const char *from, const char *to) {
        if (hold) {
            std::cerr << "staged" << std::endl;
            std::string line;
            std::getline(std::cin, line);
        }
        return exclusive(folder, from, to);
    };
    auto prepared = LightroomPluginInstaller::run(std::filesystem::path(argv[1]), argv[2], true, rename);
    if (!prepared) {
        std::cerr << quillmere::LightroomPluginInstaller::errorSentence(prepared.error()).toStdString() << "\n";
        return 1;
    }
    std::cout << prepared->preparedPath.value_or("").native() << "\n";
    return 0;
}
