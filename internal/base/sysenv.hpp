// The process's own surroundings as UTF-8 texts, the same on every system:
// its arguments, its environment, its user, its console and the files it
// opens by path. On Windows each of these goes through the wide (UTF-16)
// calls: the narrow ones (getenv, fopen, main's argv, GetUserNameA) read and
// write the ANSI code page, which loses or garbles every name outside it.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnel::sysenv {

// The process's arguments after the program's own name. On Windows they are
// read again from the wide command line and argv is not looked at.
std::vector<std::string> Arguments(int argc, char** argv);

// An environment variable, or nullopt when it is not set.
std::optional<std::string> LookupEnv(std::string_view name);
// An environment variable, or "" when it is not set.
std::string Getenv(std::string_view name);

// std::fopen of a path (the caller makes it from UTF-8 with fsutil::FromUtf8);
// null and errno set when it fails.
std::FILE* OpenFile(const std::filesystem::path& path, const char* mode);
// open(2) of a path (_wopen on Windows): a descriptor, or -1 and errno set.
int OpenDescriptor(const std::filesystem::path& path, int flags, int mode);

// The name of the account the process runs as ("" when it cannot be told).
std::string UserName();

// Makes the console, when there is one, show the UTF-8 the program writes.
// Without a console (output to a file or a pipe) the bytes go out as they are.
void UseUtf8Console();

}  // namespace tarnel::sysenv
